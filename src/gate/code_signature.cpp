/*
 * Decides whether the signature appended to an executable is valid, and by which team it was made.
 * verifyCodeSignature works from the outside in: trailer, CMS structure, signature, certificate
 * chain, leaf certificate, manifest, and last the hash of the code, the step that reads the most.
 * The first check that fails returns its Refusal, and a VerifiedSignature is built only when none
 * did. describeSignature reads the same trailer and CMS but verifies nothing. Failed OpenSSL calls
 * leave entries in the thread's error queue, which is why several paths clear it before returning.
 */
#include "gate/code_signature.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "gate/openssl_handles.h"
#include "gate/signature_trailer.h"

namespace tessary::gate {

// Defined here so that the header needs no OpenSSL types. fromPem fills it once; afterwards it is
// shared as const.
struct TrustAnchor::State {
  OpenSsl::Store store;
};

namespace {

constexpr std::size_t hashChunk = 256 * 1024;

OpenSsl::Cms parseCms(const Bytes& der) {
  // d2i_CMS_ContentInfo moves cursor past what it consumed and ignores bytes after that. If 90 of
  // 100 bytes are consumed, cursor stops 10 short of the end and the result is dropped.
  const unsigned char* cursor = der.data();
  OpenSsl::Cms cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
  // The DER must fill the signature block exactly.
  if (cms && cursor != der.data() + der.size()) cms.reset();
  return cms;
}

Refusal chainRefusal(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED: return Refusal::certificateExpired;
    case X509_V_ERR_CERT_NOT_YET_VALID: return Refusal::certificateNotYetValid;
    default: return Refusal::chainUntrusted;
  }
}

// The leaf's subject OU when there is exactly one, as plain UTF-8.
std::optional<std::string> singleTeam(X509* leaf) {
  const X509_NAME* subject = X509_get_subject_name(leaf);
  // A search from -1 starts at the first entry and one from first starts just after it, so a
  // second hit means a second OU.
  const int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
  if (first < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) >= 0) return std::nullopt;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, first));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return std::nullopt;
  std::string team(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  // A NUL inside the name would let "A\0B" pass for "A" wherever it is handled as a C string.
  if (team.empty() || team.find('\0') != std::string::npos) return std::nullopt;
  return team;
}

std::string subjectLine(X509* certificate) {
  OpenSsl::Bio out(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // data points into the memory BIO, so the text must be copied before out is freed.
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<TrustAnchor> TrustAnchor::fromPem(std::string_view pem) {
  // The BIO reads pem in place, without a copy, so pem must stay valid throughout this function.
  OpenSsl::Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  OpenSsl::X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!certificate) return std::nullopt;
  // Exactly one certificate: a second one would silently widen the trust.
  OpenSsl::X509Ptr extra(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  // With a single certificate the second read fails for want of another PEM block; that expected
  // failure must not stay in the error queue.
  ERR_clear_error();
  if (extra) return std::nullopt;
  auto state = std::make_shared<State>();
  state->store.reset(X509_STORE_new());
  // The store takes its own reference, so certificate may be released on return.
  if (!state->store || X509_STORE_add_cert(state->store.get(), certificate.get()) != 1) return std::nullopt;
  return TrustAnchor(std::move(state));
}

std::optional<Sha256> sha256Prefix(platform::ByteSource& source, std::uint64_t length) {
  if (length > source.size()) return std::nullopt;
  OpenSsl::MdCtx context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  // The buffer bounds memory whatever the file size: 600000 bytes are read as 262144, 262144 and
  // 75712. A length of 0 skips the loop and gives the digest of empty input.
  Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(hashChunk, length)));
  for (std::uint64_t offset = 0; offset < length;) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - offset));
    if (!source.readAt(offset, std::span(chunk.data(), take))) return std::nullopt;
    if (EVP_DigestUpdate(context.get(), chunk.data(), take) != 1) return std::nullopt;
    offset += take;
  }
  Sha256 digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return digest;
}

SignatureVerdict verifyCodeSignature(platform::ByteSource& source, const TrustAnchor& anchor) {
  if (source.size() > maximumExecutableSize) return Refusal::tooLarge;
  auto located = readSignatureTrailer(source);
  if (!located) return located.error();
  const SignatureLayout& layout = located.value();

  auto cms = parseCms(layout.cms);
  // CMS can also wrap encrypted or merely digested data; only signed data around a plain payload
  // goes on.
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
      OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data) {
    ERR_clear_error();
    return Refusal::cmsMalformed;
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  if (content == nullptr || *content == nullptr) return Refusal::cmsMalformed;  // detached
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) return Refusal::signerCount;
  X509_ALGOR* digestAlgorithm = nullptr;
  // CMS_verify would go by whichever supported digest the signer names, so the choice is pinned to
  // SHA-256 beforehand.
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digestAlgorithm, nullptr);
  if (digestAlgorithm == nullptr || OBJ_obj2nid(digestAlgorithm->algorithm) != NID_sha256)
    return Refusal::digestAlgorithm;

  // The signature over the manifest, by the certificate the CMS names; the chain is checked
  // below against the anchor alone, with our own reasons.
  OpenSsl::Bio manifestOut(BIO_new(BIO_s_mem()));
  // No store is needed because the flag leaves out the chain check. CMS_BINARY keeps line endings
  // untranslated, so manifestOut receives the exact signed bytes. This must succeed before
  // CMS_get0_signers is called, which relies on the signer certificates found here.
  if (CMS_verify(cms.get(), nullptr, nullptr, nullptr, manifestOut.get(), CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) !=
      1) {
    ERR_clear_error();
    return Refusal::signatureInvalid;
  }
  // CMS_get0_signers returns a fresh stack of borrowed certificates: free only the stack.
  OpenSsl::BorrowedCertStack signerCertificates(CMS_get0_signers(cms.get()));
  if (!signerCertificates || sk_X509_num(signerCertificates.get()) != 1) return Refusal::signerCount;
  X509* leaf = sk_X509_value(signerCertificates.get(), 0);

  // The certificates carried in the CMS only help to build the chain; they are passed as
  // untrusted, and the anchor's store alone supplies trust.
  OpenSsl::CertStack carried(CMS_get1_certs(cms.get()));
  OpenSsl::StoreCtx context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), anchor.state().store.get(), leaf, carried.get()) != 1)
    return Refusal::chainUntrusted;
  // Must come after X509_STORE_CTX_init, which sets up fresh parameters, and before
  // X509_verify_cert.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_X509_STRICT);
  const bool chained = X509_verify_cert(context.get()) == 1;
  // This error is kept in the context, not in the queue, so it is separate from what is cleared
  // next.
  const int chainError = X509_STORE_CTX_get_error(context.get());
  ERR_clear_error();
  if (!chained) return chainRefusal(chainError);

  const std::uint32_t extensionFlags = X509_get_extension_flags(leaf);
  // Both tests are needed: without the extension X509_get_extended_key_usage returns all bits set,
  // and the code-signing bit alone would seem present.
  if (!(extensionFlags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN))
    return Refusal::leafNotCodeSigning;
  // X509_check_ca has several nonzero results, among them one for self-signed version 1
  // certificates without CA extensions; all of them are refused.
  if (X509_check_ca(leaf) != 0) return Refusal::leafIsCA;
  auto team = singleTeam(leaf);
  if (!team) return Refusal::leafTeamNotSingle;

  char* manifestData = nullptr;
  // manifestData borrows from manifestOut, which must outlive the parsing. Taking the manifest
  // from there means that only bytes covered by the signature are parsed.
  const long manifestLength = BIO_get_mem_data(manifestOut.get(), &manifestData);
  auto manifest = parseManifest(std::string_view(manifestData, static_cast<std::size_t>(manifestLength)));
  if (!manifest) return Refusal::manifestMalformed;
  // Comparing sizes first avoids hashing up to 1 GiB for a manifest that cannot match.
  if (manifest->size != layout.codeSize) return Refusal::manifestSizeMismatch;
  auto digest = sha256Prefix(source, layout.codeSize);
  // Reported as unreadable so that isCacheable keeps the verdict from being reused.
  if (!digest) return Refusal::unreadable;
  if (*digest != manifest->digest) return Refusal::codeDigestMismatch;

  return VerifiedSignature{manifest->identifier, *team, layout.codeSize, *digest};
}

bool isCacheable(const SignatureVerdict& verdict) { return verdict.ok() || verdict.error() != Refusal::unreadable; }

Result<SignatureDescription, Refusal> describeSignature(platform::ByteSource& source) {
  auto located = readSignatureTrailer(source);
  if (!located) return located.error();
  const SignatureLayout& layout = located.value();
  auto cms = parseCms(layout.cms);
  if (!cms) {
    ERR_clear_error();
    return Refusal::cmsMalformed;
  }
  SignatureDescription description;
  description.codeSize = layout.codeSize;
  description.cmsSize = layout.cms.size();
  // Parts that are absent are no error here: a detached signature leaves manifest empty, and
  // missing signers leave the count at 0.
  if (ASN1_OCTET_STRING** content = CMS_get0_content(cms.get()); content && *content)
    description.manifest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                                static_cast<std::size_t>(ASN1_STRING_length(*content)));
  if (STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get()))
    description.signerCount = static_cast<std::size_t>(sk_CMS_SignerInfo_num(signers));
  OpenSsl::CertStack certificates(CMS_get1_certs(cms.get()));
  for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i)
    description.certificateSubjects.push_back(subjectLine(sk_X509_value(certificates.get(), i)));
  return description;
}

}  // namespace tessary::gate
