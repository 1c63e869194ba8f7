#include "web_access.h"

#include <gnutls/gnutls.h>

#include <memory>

#include "system/callers_file_group.h"
#include "system/file_read.h"

namespace tessary::exporter {
namespace {

constexpr std::size_t largestFile = 1 << 20;  // far above any configuration, key or chain

// Runs `read` with the caller's own group for its files (the exporter may run setgid).
template <class Read>
auto asCaller(Read read) -> decltype(read()) {
  const system::CallersFileGroup callers;
  if (!callers.taken()) return Failure{"cannot take the caller's group to read its files"};
  return read();
}

// The content of `path`, which the configuration calls `what` (empty: the file itself).
Result<std::string> readFile(const std::string& path, const std::string& what) {
  const std::string named = what.empty() ? "" : what + " " + path + ": ";
  auto content = system::readFile(path, largestFile + 1);
  if (!content) {
    return Failure{named + (content.error() == system::ReadError::gone ? "does not exist" : "cannot be read")};
  }
  if (content.value().size() > largestFile) return Failure{named + "larger than 1 MiB"};
  return std::move(content).value();
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};

std::string priorities(TlsVersion lowest, TlsVersion highest) {
  static constexpr const char* names[] = {"+VERS-TLS1.0", "+VERS-TLS1.1", "+VERS-TLS1.2", "+VERS-TLS1.3"};
  std::string out = "NORMAL:-VERS-ALL";
  for (int v = static_cast<int>(highest); v >= static_cast<int>(lowest); --v) out += std::string(":") + names[v];
  return out;
}

// Loads what `tls` names and has GnuTLS take it as the listener will.
Result<TlsMaterial> tlsMaterial(const TlsServerConfig& tls) {
  TlsMaterial material;
  auto certificate = readFile(tls.certFile, "tls_server_config.cert_file");
  if (!certificate) return certificate.error();
  auto key = readFile(tls.keyFile, "tls_server_config.key_file");
  if (!key) return key.error();
  material.certificate = std::move(certificate).value();
  material.key = std::move(key).value();
  if (!tls.clientCaFile.empty()) {
    auto clientCa = readFile(tls.clientCaFile, "tls_server_config.client_ca_file");
    if (!clientCa) return clientCa.error();
    material.clientCa = std::move(clientCa).value();
  }
  material.clientAuth = tls.clientAuth;
  material.priorities = priorities(tls.minVersion, tls.maxVersion);

  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) < 0) return Failure{"cannot set up TLS (out of memory)"};
  const std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> credentials(raw);
  const gnutls_datum_t certificateData = datum(material.certificate), keyData = datum(material.key);
  if (const int status =
          gnutls_certificate_set_x509_key_mem2(raw, &certificateData, &keyData, GNUTLS_X509_FMT_PEM, nullptr, 0);
      status < 0) {
    return Failure{"tls_server_config: cert_file " + tls.certFile + " with key_file " + tls.keyFile + ": " +
                   gnutls_strerror(status)};
  }
  if (!material.clientCa.empty()) {
    const gnutls_datum_t caData = datum(material.clientCa);
    const int count = gnutls_certificate_set_x509_trust_mem(raw, &caData, GNUTLS_X509_FMT_PEM);
    if (count <= 0) {
      return Failure{"tls_server_config.client_ca_file " + tls.clientCaFile + ": " +
                     (count < 0 ? gnutls_strerror(count) : "holds no certificate")};
    }
  }
  gnutls_priority_t priority = nullptr;
  if (const int status = gnutls_priority_init(&priority, material.priorities.c_str(), nullptr); status < 0) {
    return Failure{"tls_server_config: the TLS versions asked for: " + std::string(gnutls_strerror(status))};
  }
  gnutls_priority_deinit(priority);
  return material;
}

}  // namespace

Result<WebAccess> loadWebAccess(const std::string& path) {
  return asCaller([&]() -> Result<WebAccess> {
    auto text = readFile(path, "");
    if (!text) return text.error();
    auto config = parseWebConfig(text.value(), folderOf(path));
    if (!config) return config.error();
    WebAccess access;
    if (config.value().tls) {
      auto tls = tlsMaterial(*config.value().tls);
      if (!tls) return tls.error();
      access.tls = std::move(tls).value();
    }
    if (!config.value().basicAuthUsers.empty()) {
      auto users = BasicAuth::make(config.value().basicAuthUsers);
      if (!users) return users.error();
      access.basicAuth = std::move(users).value();
    }
    return access;
  });
}

}  // namespace tessary::exporter
