#pragma once
// The Prometheus web configuration file (`--web.config.file`), in the format the Prometheus
// exporters share: TLS for the listener and the users that basic authentication admits.
//
//   tls_server_config:
//     cert_file: server.crt           # PEM; paths are relative to the file's folder
//     key_file: server.key
//     client_ca_file: clients.crt     # with client_auth_type: clients must show a certificate
//     client_auth_type: RequireAndVerifyClientCert
//     min_version: TLS12              # the default; TLS10 .. TLS13
//   basic_auth_users:
//     prometheus: $2y$10$...          # bcrypt hashes only
//
// Nothing is guessed: an unknown key, a known one this exporter does not implement, a wrong
// type or a file that would change nothing is refused with its line, so that a typing
// mistake can never leave the port open where the operator meant to close it.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessary::exporter {

// Which client certificates the listener asks for and accepts. Only the two forms that verify
// what they are shown are offered beside none.
enum class ClientAuth { none, verifyIfGiven, requireAndVerify };

enum class TlsVersion { tls10, tls11, tls12, tls13 };

struct TlsServerConfig {
  std::string certFile;  // resolved against the configuration file's folder
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::none;
  TlsVersion minVersion = TlsVersion::tls12;
  TlsVersion maxVersion = TlsVersion::tls13;
  friend bool operator==(const TlsServerConfig&, const TlsServerConfig&) = default;
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;
  // User name and bcrypt hash, in the file's order. The hashes are checked where they are
  // used (they need the system's crypt library).
  std::vector<std::pair<std::string, std::string>> basicAuthUsers;
  friend bool operator==(const WebConfig&, const WebConfig&) = default;
};

// The configuration in `text`; relative file names are taken from `folder` (the folder of
// the file the text came from). The error names the line and the key at fault.
Result<WebConfig> parseWebConfig(std::string_view text, std::string_view folder);

}  // namespace tessary::exporter
