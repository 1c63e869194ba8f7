#include "test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace tessary::testing {
namespace {

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::string keyPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, Freer> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(out.get());
}

std::string certificatePem(X509* certificate) {
  std::unique_ptr<BIO, Freer> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), certificate);
  return bioText(out.get());
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) throw std::runtime_error("bad extension");
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

TestIdentity build(const TestIdentity* issuer, const CertificateOptions& options) {
  std::unique_ptr<EVP_PKEY, Freer> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, Freer> certificate(X509_new());
  X509_set_version(certificate.get(), X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), options.notBeforeOffsetSeconds);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), options.notAfterOffsetSeconds);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessary Test"), -1, -1,
                             0);
  for (const auto& unit : options.organisationalUnits)
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(unit.c_str()), -1, -1,
                               0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(options.commonName.c_str()), -1, -1, 0);

  std::unique_ptr<EVP_PKEY, Freer> issuerKey;
  std::unique_ptr<X509, Freer> issuerCertificate;
  if (issuer != nullptr) {
    std::unique_ptr<BIO, Freer> keyIn(BIO_new_mem_buf(issuer->keyPem.data(), static_cast<int>(issuer->keyPem.size())));
    issuerKey.reset(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    std::unique_ptr<BIO, Freer> certIn(
        BIO_new_mem_buf(issuer->certificatePem.data(), static_cast<int>(issuer->certificatePem.size())));
    issuerCertificate.reset(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
    if (!issuerKey || !issuerCertificate) throw std::runtime_error("bad issuer");
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuerCertificate.get()));
  } else {
    X509_set_issuer_name(certificate.get(), name);
  }
  X509* signerCertificate = issuer ? issuerCertificate.get() : certificate.get();
  addExtension(certificate.get(), signerCertificate, NID_basic_constraints,
               options.certificateAuthority ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(
      certificate.get(), signerCertificate, NID_key_usage,
      options.certificateAuthority ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
  addExtension(certificate.get(), signerCertificate, NID_subject_key_identifier, "hash");
  addExtension(certificate.get(), signerCertificate, NID_authority_key_identifier, "keyid");
  if (!options.certificateAuthority || options.codeSigningUsage)
    addExtension(certificate.get(), signerCertificate, NID_ext_key_usage,
                 options.codeSigningUsage ? "codeSigning" : "emailProtection");
  X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256());
  return {keyPem(key.get()), certificatePem(certificate.get())};
}

}  // namespace

TestIdentity makeRoot(const std::string& commonName) {
  CertificateOptions options;
  options.certificateAuthority = true;
  options.codeSigningUsage = false;
  options.commonName = commonName;
  options.notAfterOffsetSeconds = 10L * 86400;
  return build(nullptr, options);
}

TestIdentity makeCertificate(const TestIdentity& issuer, const CertificateOptions& options) {
  return build(&issuer, options);
}

std::vector<std::uint8_t> withNoteByteFlipped(std::vector<std::uint8_t> bytes) {
  const std::string note = "GCC: (";
  const auto at = std::search(bytes.begin(), bytes.end(), note.begin(), note.end());
  if (bytes.end() - at <= static_cast<std::ptrdiff_t>(note.size())) {
    throw std::runtime_error("no compiler note in the executable");
  }
  at[static_cast<std::ptrdiff_t>(note.size())] ^= 0x20;
  return bytes;
}

std::vector<std::uint8_t> readFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string readFileText(const std::string& path) {
  auto bytes = readFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void writeFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

}  // namespace tessary::testing
