#include "system/account_names.h"

#include <pwd.h>

#include <vector>

namespace tessary::system {

const std::string& AccountNames::nameOf(std::uint32_t uid) {
  if (const auto known = names_.find(uid); known != names_.end()) return known->second;
  std::vector<char> buffer(16'384);
  passwd entry{};
  passwd* found = nullptr;
  std::string name = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
                         ? std::string(found->pw_name)
                         : std::to_string(uid);
  return names_.emplace(uid, std::move(name)).first->second;
}

std::optional<std::uint32_t> AccountNames::uidOf(const std::string& name) {
  std::vector<char> buffer(16'384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

}  // namespace tessary::system
