#pragma once
// The web configuration file made ready to serve: the file and every file it names are read
// once, at start, and checked as far as they can be before the first connection (the key
// against the certificate, the hashes against the crypt library), so that a configuration
// that cannot protect the port stops the exporter rather than leaving the port open.
#include <optional>
#include <string>

#include "base/result.h"
#include "basic_auth.h"
#include "exporter/web_config.h"

namespace tessary::exporter {

struct TlsMaterial {
  std::string certificate;  // PEM: the server's certificate and any chain after it
  std::string key;          // PEM
  std::string clientCa;     // PEM; empty when no client certificate is asked for
  ClientAuth clientAuth = ClientAuth::none;
  std::string priorities;  // GnuTLS priorities: the versions allowed
};

struct WebAccess {
  std::optional<TlsMaterial> tls;
  std::optional<BasicAuth> basicAuth;
};

// Reads the configuration at `path`. Run setgid, as installed, every file is opened with the
// caller's own group: the exporter must not read for its caller what the caller could not.
Result<WebAccess> loadWebAccess(const std::string& path);

}  // namespace tessary::exporter
