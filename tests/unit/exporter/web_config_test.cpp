// The web configuration file: what it accepts, and that everything else is refused with the
// line and the key, never taken as "no protection".
#include "exporter/web_config.h"

#include <gtest/gtest.h>

namespace tessary::exporter {
namespace {

// The second argument is the folder that relative paths are joined to. tls/server.crt becomes
// /etc/tessary/tls/server.crt, while /etc/keys/server.key is absolute and stays as written. Quotes
// around a value are YAML's and do not end up in the path.
TEST(WebConfig, ReadsTlsAndUsersWithPathsFromTheFilesFolder) {
  const auto config = parseWebConfig(R"(# Prometheus scrapes with a password, over TLS.
tls_server_config:
  cert_file: tls/server.crt
  key_file: /etc/keys/server.key
  client_ca_file: "clients.pem"
  client_auth_type: RequireAndVerifyClientCert
  min_version: TLS13
basic_auth_users:
  prometheus: $2y$10$X0dSqT0C9oJWiMSvGcTLce1n2a0bWvAOCxfXUCrNsVDBl.Omhh9Ha
  alice: '$2b$04$abcdefghijklmnopqrstuu5Xrb0j3Jq8bZfM8wB0yT6wJ1Gd1E2Cy'
)",
                                     "/etc/tessary");
  // ASSERT and not EXPECT, since value() is read next and holds nothing useful after a refusal;
  // the description is printed to show why.
  ASSERT_TRUE(config.ok()) << config.error().description;
  ASSERT_TRUE(config.value().tls);
  // Comparing the whole struct also pins the fields the file leaves out: max_version is not given,
  // yet it comes out as TLS 1.3.
  EXPECT_EQ(*config.value().tls,
            (TlsServerConfig{"/etc/tessary/tls/server.crt", "/etc/keys/server.key", "/etc/tessary/clients.pem",
                             ClientAuth::requireAndVerify, TlsVersion::tls13, TlsVersion::tls13}));
  ASSERT_EQ(config.value().basicAuthUsers.size(), 2u);
  // The hash must arrive character for character, dollar signs included, or no password would
  // match it.
  EXPECT_EQ(config.value().basicAuthUsers[0],
            (std::pair<std::string, std::string>{"prometheus",
                                                 "$2y$10$X0dSqT0C9oJWiMSvGcTLce1n2a0bWvAOCxfXUCrNsVDBl.Omhh9Ha"}));
  // Users keep the order of the file: alice would sort before prometheus but comes second.
  EXPECT_EQ(config.value().basicAuthUsers[1].first, "alice");

  // Either half alone, with the defaults: TLS 1.2 at least, no client certificates.
  const auto tlsOnly = parseWebConfig("tls_server_config: {cert_file: a.crt, key_file: a.key}", "");
  ASSERT_TRUE(tlsOnly.ok()) << tlsOnly.error().description;
  // With an empty folder a relative path stays as it is, a.crt and not /a.crt.
  EXPECT_EQ(*tlsOnly.value().tls,
            (TlsServerConfig{"a.crt", "a.key", "", ClientAuth::none, TlsVersion::tls12, TlsVersion::tls13}));
  EXPECT_TRUE(tlsOnly.value().basicAuthUsers.empty());
  const auto usersOnly = parseWebConfig("basic_auth_users:\n  u: $2y$04$x\n", "/x");
  // The hash here is only a stub, so reading the file does not demand a complete bcrypt string.
  ASSERT_TRUE(usersOnly.ok()) << usersOnly.error().description;
  // A missing TLS section leaves tls unset, which a caller can tell apart from a section filled
  // with defaults.
  EXPECT_FALSE(usersOnly.value().tls);
}

// One bad entry refuses the whole file, even when the rest would do: the certfile case has both
// required keys, and the http_server_config case has a valid user, yet neither gives a
// configuration.
TEST(WebConfig, RefusesWhatItDoesNotKnowOrThatWouldProtectNothing) {
  const std::pair<std::string, std::string> cases[] = {
      // Files that would leave the port as open as without them.
      {"", "the file sets nothing"},
      {"# only a comment\n", "the file sets nothing"},
      {"{}", "the file sets nothing"},
      {"basic_auth_users:\n", "basic_auth_users is empty"},
      {"basic_auth_users: {}\n", "basic_auth_users is empty"},
      {"tls_server_config:\n", "tls_server_config is empty"},
      {"tls_server_config: {key_file: k}\n", "tls_server_config needs cert_file"},
      {"tls_server_config: {cert_file: c}\n", "tls_server_config needs key_file"},
      // Keys it does not know, spelled wrong or at the wrong level, and known ones it lacks.
      {"basic_auth_user:\n  u: h\n",
       "line 1: unknown key 'basic_auth_user' (known: tls_server_config, basic_auth_users)"},
      {"tls_server_config:\n  cert_file: c\n  key_file: k\n  certfile: d\n",
       "line 4: tls_server_config: unknown key 'certfile'"},
      {"tls_server_config: {cert_file: c, key_file: k, cipher_suites: [TLS_AES_128_GCM_SHA256]}",
       "tls_server_config.cipher_suites is not supported"},
      {"tls_server_config: {cert: PEM, key: PEM}", "tls_server_config.cert is not supported"},
      {"http_server_config: {http2: false}\nbasic_auth_users: {u: h}", "http_server_config is not supported"},
      // Values of the wrong kind.
      {"- basic_auth_users\n", "the file must be a mapping"},
      {"basic_auth_users: [u, h]\n", "basic_auth_users must be a mapping"},
      {"basic_auth_users:\n  u:\n", "basic_auth_users.u must be a non-empty string"},
      {"basic_auth_users:\n  u: {hash: h}\n", "basic_auth_users.u must be a non-empty string"},
      {"basic_auth_users:\n  \"a:b\": h\n", "'a:b' can never log in"},
      {"basic_auth_users:\n  u: h\n  u: i\n", "line 3: basic_auth_users: 'u' is given twice"},
      {"basic_auth_users: {u: h}\nbasic_auth_users: {v: h}\n", "'basic_auth_users' is given twice"},
      {"tls_server_config: {cert_file: [a], key_file: k}", "tls_server_config.cert_file must be a non-empty string"},
      {"tls_server_config: {cert_file: c, key_file: k, min_version: TLS14}", "unknown version 'TLS14'"},
      {"tls_server_config: {cert_file: c, key_file: k, min_version: TLS13, max_version: TLS12}",
       "min_version is above max_version"},
      // Client certificates: only forms that verify, and never half configured.
      {"tls_server_config: {cert_file: c, key_file: k, client_ca_file: ca, client_auth_type: RequireAnyClientCert}",
       "RequireAnyClientCert would accept certificates no one verified"},
      {"tls_server_config: {cert_file: c, key_file: k, client_auth_type: RequestClientCert}",
       "RequestClientCert would accept"},
      {"tls_server_config: {cert_file: c, key_file: k, client_auth_type: Always}", "unknown value 'Always'"},
      {"tls_server_config: {cert_file: c, key_file: k, client_ca_file: ca}",
       "client_ca_file is given without client_auth_type"},
      {"tls_server_config: {cert_file: c, key_file: k, client_ca_file: ca, client_auth_type: NoClientCert}",
       "client_ca_file is given with client_auth_type NoClientCert"},
      {"tls_server_config: {cert_file: c, key_file: k, client_auth_type: VerifyClientCertIfGiven}",
       "needs client_ca_file"},
      // Not YAML at all.
      {"basic_auth_users: {u: h\n", "not YAML"},
      {"tls_server_config:\n  cert_file: c\n key_file: k\n", "line 3: not YAML"},
  };
  for (const auto& [text, message] : cases) {
    const auto config = parseWebConfig(text, "/etc");
    // The text is printed because the cases have no names. An accepted file ends the test here, as
    // there would be no error to read below.
    ASSERT_FALSE(config.ok()) << text;
    // A substring search lets a case give only the telling words, such as "needs client_ca_file",
    // without fixing the full sentence. EXPECT lets the remaining cases run after a wrong message.
    EXPECT_NE(config.error().description.find(message), std::string::npos)
        << text << "\n  gave: " << config.error().description << "\n  wanted: " << message;
  }
}

}  // namespace
}  // namespace tessary::exporter
