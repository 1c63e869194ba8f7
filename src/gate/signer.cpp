#include "gate/signer.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "gate/code_signature.h"
#include "gate/manifest.h"
#include "gate/openssl_handles.h"
#include "gate/signature_trailer.h"

namespace tessary::gate {
namespace {

std::string opensslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

OpenSsl::Bio memoryBio(std::string_view text) {
  return OpenSsl::Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

}  // namespace

std::optional<Bytes> signContent(std::string_view content, std::span<const SigningIdentity> signers,
                                 std::string_view chainPem, std::string& error) {
  OpenSsl::CertStack chain(sk_X509_new_null());
  OpenSsl::Bio chainIn = memoryBio(chainPem);
  while (X509* certificate = PEM_read_bio_X509(chainIn.get(), nullptr, nullptr, nullptr))
    sk_X509_push(chain.get(), certificate);
  ERR_clear_error();

  OpenSsl::Bio contentIn = memoryBio(content);
  OpenSsl::Cms cms(CMS_sign(nullptr, nullptr, chain.get(), contentIn.get(), CMS_BINARY | CMS_PARTIAL));
  if (!cms) {
    error = opensslError("cannot start the signature");
    return std::nullopt;
  }
  for (const auto& signer : signers) {
    OpenSsl::Bio keyIn = memoryBio(signer.keyPem);
    OpenSsl::PKey key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    OpenSsl::Bio certificateIn = memoryBio(signer.certificatePem);
    OpenSsl::X509Ptr certificate(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr));
    if (!key || !certificate) {
      error = opensslError("cannot read the signing key or certificate");
      return std::nullopt;
    }
    if (!CMS_add1_signer(cms.get(), certificate.get(), key.get(), EVP_sha256(), CMS_BINARY)) {
      error = opensslError("the key does not fit the certificate");
      return std::nullopt;
    }
  }
  OpenSsl::Bio finalIn = memoryBio(content);
  if (CMS_final(cms.get(), finalIn.get(), nullptr, CMS_BINARY) != 1) {
    error = opensslError("cannot finish the signature");
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int length = i2d_CMS_ContentInfo(cms.get(), &der);
  if (length <= 0) {
    error = opensslError("cannot encode the signature");
    return std::nullopt;
  }
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

std::optional<Bytes> signCode(std::span<const std::uint8_t> code, std::string_view identifier,
                              const SigningIdentity& signer, std::string_view chainPem, std::string& error) {
  if (!isValidIdentifier(identifier)) {
    error = "the identifier must be 1 to 255 characters of A-Z a-z 0-9 . _ -";
    return std::nullopt;
  }
  platform::MemoryByteSource source(code);
  auto digest = sha256Prefix(source, code.size());
  if (!digest) {
    error = "cannot hash the code";
    return std::nullopt;
  }
  const auto manifest = formatManifest({std::string(identifier), code.size(), *digest});
  auto cms = signContent(manifest, std::span(&signer, 1), chainPem, error);
  if (!cms) return std::nullopt;
  if (cms->size() > maximumCmsSize) {
    error = "the signature is larger than 64 KiB";
    return std::nullopt;
  }
  Bytes out(code.begin(), code.end());
  const auto trailer = makeSignatureTrailer(*cms);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace tessary::gate
