/*
 * Turns the text of a web configuration file into a WebConfig, or into a Failure worded for the
 * operator. parseWebConfig loads the YAML and hands each section to its own reader; the readers
 * share forEachEntry to walk a mapping and text to read a scalar. Whatever they reject goes
 * through refuse, which throws Invalid, so they need no error returns: parseWebConfig catches it,
 * and a half-filled configuration is dropped on the way. The files named in the text are not
 * opened here, only their paths are built.
 */
#include "web_config.h"

#include <yaml-cpp/yaml.h>

#include <set>

namespace tessary::exporter {
namespace {

// Carries a finished message from any depth of the readers up to parseWebConfig. It does not
// derive from std::exception, so a handler for that type would miss it.
struct Invalid {
  std::string description;
};

[[noreturn]] void refuse(const YAML::Node& at, const std::string& what) {
  throw Invalid{"line " + std::to_string(at.Mark().line + 1) + ": " + what};
}

std::string joined(std::initializer_list<std::string_view> names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Calls `each(key, value, keyNode)` for every entry of the mapping `node` (named `where`),
// refusing a key that is not a string or that comes twice.
template <class Each>
void forEachEntry(const YAML::Node& node, const std::string& where, Each each) {
  // A section left empty is null, not a mapping, and would get this vaguer message; the section
  // readers therefore test IsNull first.
  if (!node.IsMap()) refuse(node, where + " must be a mapping of keys to values");
  std::set<std::string> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) refuse(entry.first, where + ": a key must be a string");
    const std::string key = entry.first.Scalar();
    if (!seen.insert(key).second) refuse(entry.first, where + ": '" + key + "' is given twice");
    each(key, entry.second, entry.first);
  }
}

std::string text(const YAML::Node& value, const std::string& key) {
  // The scalar is taken as written, so an unquoted 123 passes as the text "123". A key with
  // nothing after it is null, not a scalar, and is refused.
  if (!value.IsScalar() || value.Scalar().empty()) refuse(value, key + " must be a non-empty string");
  return value.Scalar();
}

std::string resolved(const std::string& path, std::string_view folder) {
  // With folder "/etc/web", "server.crt" becomes "/etc/web/server.crt", while "/srv/server.crt"
  // stays as it is. An empty folder leaves a relative path relative to the working directory.
  if (path.starts_with('/') || folder.empty()) return path;
  return std::string(folder) + "/" + path;
}

TlsVersion version(const YAML::Node& value, const std::string& key) {
  const std::string name = text(value, key);
  if (name == "TLS10") return TlsVersion::tls10;
  if (name == "TLS11") return TlsVersion::tls11;
  if (name == "TLS12") return TlsVersion::tls12;
  if (name == "TLS13") return TlsVersion::tls13;
  refuse(value, key + ": unknown version '" + name + "' (TLS10, TLS11, TLS12 or TLS13)");
}

ClientAuth clientAuth(const YAML::Node& value) {
  const std::string name = text(value, "tls_server_config.client_auth_type");
  if (name == "NoClientCert") return ClientAuth::none;
  if (name == "VerifyClientCertIfGiven") return ClientAuth::verifyIfGiven;
  if (name == "RequireAndVerifyClientCert") return ClientAuth::requireAndVerify;
  // Both are valid names in the format the exporters share, so they get a reason of their own
  // instead of "unknown value".
  if (name == "RequestClientCert" || name == "RequireAnyClientCert") {
    refuse(value, "tls_server_config.client_auth_type " + name +
                      " would accept certificates no one verified; this exporter offers NoClientCert, "
                      "VerifyClientCertIfGiven and RequireAndVerifyClientCert");
  }
  refuse(value, "tls_server_config.client_auth_type: unknown value '" + name +
                    "' (NoClientCert, VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
}

TlsServerConfig tlsServerConfig(const YAML::Node& node, std::string_view folder) {
  TlsServerConfig tls;
  // Records that the key was present: tls.clientAuth alone cannot tell an explicit NoClientCert
  // from its default, none.
  bool authGiven = false;
  if (node.IsNull()) refuse(node, "tls_server_config is empty: it needs cert_file and key_file");
  forEachEntry(node, "tls_server_config", [&](const std::string& key, const YAML::Node& value, const YAML::Node& at) {
    const std::string name = "tls_server_config." + key;
    if (key == "cert_file") {
      tls.certFile = resolved(text(value, name), folder);
    } else if (key == "key_file") {
      tls.keyFile = resolved(text(value, name), folder);
    } else if (key == "client_ca_file") {
      tls.clientCaFile = resolved(text(value, name), folder);
    } else if (key == "client_auth_type") {
      tls.clientAuth = clientAuth(value);
      authGiven = true;
    } else if (key == "min_version") {
      tls.minVersion = version(value, name);
    } else if (key == "max_version") {
      tls.maxVersion = version(value, name);
    } else if (key == "cert" || key == "key" || key == "cipher_suites" || key == "curve_preferences" ||
               key == "prefer_server_cipher_suites" || key == "client_allowed_sans") {
      refuse(at, name + " is not supported by this exporter");
    } else {
      refuse(at,
             "tls_server_config: unknown key '" + key + "' (known: " +
                 joined({"cert_file", "key_file", "client_ca_file", "client_auth_type", "min_version", "max_version"}) +
                 ")");
    }
  });
  // These checks wait for the whole mapping because its keys may come in any order. text refuses
  // empty values, so an empty path here means that the key was absent.
  if (tls.certFile.empty()) refuse(node, "tls_server_config needs cert_file");
  if (tls.keyFile.empty()) refuse(node, "tls_server_config needs key_file");
  // The enumerators run from oldest to newest, so > compares versions. The defaults take part:
  // max_version TLS11 alone is refused, as min_version is still TLS12.
  if (tls.minVersion > tls.maxVersion) refuse(node, "tls_server_config: min_version is above max_version");
  // From here to the return, the checks make sure that a CA file is set exactly when clientAuth is
  // not none, so the user of the result need not handle one without the other.
  if (!tls.clientCaFile.empty() && !authGiven) {
    refuse(node,
           "tls_server_config: client_ca_file is given without client_auth_type "
           "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::none) {
    refuse(node, "tls_server_config: client_ca_file is given with client_auth_type NoClientCert");
  }
  if (tls.clientCaFile.empty() && tls.clientAuth != ClientAuth::none) {
    refuse(node, "tls_server_config: verifying client certificates needs client_ca_file");
  }
  return tls;
}

std::vector<std::pair<std::string, std::string>> basicAuthUsers(const YAML::Node& node) {
  std::vector<std::pair<std::string, std::string>> users;
  if (node.IsNull()) refuse(node, "basic_auth_users is empty: name at least one user");
  forEachEntry(node, "basic_auth_users", [&](const std::string& user, const YAML::Node& hash, const YAML::Node& at) {
    // Basic authentication sends name and password joined by a colon and splits them at the first
    // one, so a user "a:b" would arrive as "a".
    if (user.empty() || user.find(':') != std::string::npos) {
      refuse(at, "basic_auth_users: '" + user + "' can never log in (a user name is not empty and has no ':')");
    }
    users.emplace_back(user, text(hash, "basic_auth_users." + user));
  });
  // Catches the empty mapping {}, which is not null and so passes the first test.
  if (users.empty()) refuse(node, "basic_auth_users is empty: name at least one user");
  return users;
}

}  // namespace

Result<WebConfig> parseWebConfig(std::string_view source, std::string_view folder) {
  try {
    const YAML::Node root = YAML::Load(std::string(source));
    if (root.IsNull() || !root.IsDefined()) {
      return Failure{"the file sets nothing: it needs tls_server_config or basic_auth_users"};
    }
    WebConfig config;
    forEachEntry(root, "the file", [&](const std::string& key, const YAML::Node& value, const YAML::Node& at) {
      if (key == "tls_server_config") {
        config.tls = tlsServerConfig(value, folder);
      } else if (key == "basic_auth_users") {
        config.basicAuthUsers = basicAuthUsers(value);
      } else if (key == "http_server_config") {
        refuse(at, "http_server_config is not supported by this exporter (it serves HTTP/1.1 only)");
      } else {
        refuse(at, "unknown key '" + key + "' (known: tls_server_config, basic_auth_users)");
      }
    });
    // Reached with {} as the whole file: a section that is present either fills its field or
    // throws.
    if (!config.tls && config.basicAuthUsers.empty()) {
      return Failure{"the file sets nothing: it needs tls_server_config or basic_auth_users"};
    }
    return config;
  } catch (const Invalid& invalid) {
    return Failure{invalid.description};
  } catch (const YAML::Exception& failure) {
    // Some exceptions have no position, and their null mark would give a meaningless line number.
    // msg is used because what() may already contain a position.
    const std::string where = failure.mark.is_null() ? "" : "line " + std::to_string(failure.mark.line + 1) + ": ";
    return Failure{where + "not YAML: " + failure.msg};
  }
}

}  // namespace tessary::exporter
