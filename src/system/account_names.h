#pragma once
// User names by uid from the passwd database, each looked up once: the database may be a
// network service, and a table of processes names the same few users again and again.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessary::system {

class AccountNames {
 public:
  // The account's name, else the uid in decimal (an account without a passwd entry).
  const std::string& nameOf(std::uint32_t uid);
  // The uid of the account named `name`, or nothing when the database has no such account.
  static std::optional<std::uint32_t> uidOf(const std::string& name);

 private:
  std::unordered_map<std::uint32_t, std::string> names_;
};

}  // namespace tessary::system
