#include "gate/signer.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "gate/code_signature.h"
#include "gate/manifest.h"
#include "gate/openssl_handles.h"
#include "gate/signature_trailer.h"

namespace tessary::gate {
namespace {

Failure opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return {std::string(what) + (code != 0 ? std::string(": ") + text : std::string())};
}

OpenSsl::Bio memoryBio(std::string_view text) {
  return OpenSsl::Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

Result<Bytes> signContent(std::string_view content, std::span<const SigningIdentity> signers,
                          std::string_view chainPem) {
  OpenSsl::CertStack chain(sk_X509_new_null());
  OpenSsl::Bio chainIn = memoryBio(chainPem);
  while (X509* certificate = PEM_read_bio_X509(chainIn.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain.get(), certificate);
  ERR_clear_error();

  OpenSsl::Bio contentIn = memoryBio(content);
  OpenSsl::Cms cms(CMS_sign(nullptr, nullptr, chain.get(), contentIn.get(), CMS_BINARY | CMS_PARTIAL));
  if (!cms) return opensslError("cannot start the signature");
  for (const auto& signer : signers) {
    OpenSsl::Bio keyIn = memoryBio(signer.keyPem);
    OpenSsl::PKey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    OpenSsl::Bio certificateIn = memoryBio(signer.certificatePem);
    OpenSsl::X509Ptr certificate(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr));
    if (!key || !certificate) return opensslError("cannot read the signing key or certificate");
    if (!CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), CMS_BINARY))
      return opensslError("the key does not fit the certificate");
  }
  OpenSsl::Bio finalIn = memoryBio(content);
  if (CMS_final(cms.get(), finalIn.get(), nullptr, CMS_BINARY) != 1) return opensslError("cannot finish the signature");
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) return opensslError("cannot encode the signature");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

Result<Bytes> signCode(std::span<const std::uint8_t> code, std::string_view identifier, const SigningIdentity& signer,
                       std::string_view chainPem) {
  if (!isValidIdentifier(identifier)) return Failure{"the identifier must be 1 to 255 characters of A-Z a-z 0-9 . _ -"};
  platform::MemoryByteSource source(code);
  auto digest = sha256Prefix(source, code.size());
  if (!digest) return Failure{"cannot hash the code"};
  const auto manifest = formatManifest({std::string(identifier), code.size(), *digest});
  auto cms = signContent(manifest, std::span(&signer, 1), chainPem);
  if (!cms) return cms.error();
  if (cms.value().size() > maximumCmsSize) return Failure{"the signature is larger than 64 KiB"};
  Bytes out(code.begin(), code.end());
  const auto trailer = makeSignatureTrailer(cms.value());
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace tessary::gate
