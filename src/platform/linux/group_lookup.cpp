#include "platform/linux/group_lookup.h"

#include <grp.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tessary::platform::linux_os {

Result<std::uint32_t> groupIDOf(const std::string& name) {
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 24)) {
      buffer.resize(buffer.size() * 4);  // a group with very many members
      continue;
    }
    if (error != 0) return Failure{"cannot look up the group " + name + ": " + std::strerror(error)};
    if (found == nullptr) return Failure{"no group " + name};
    return static_cast<std::uint32_t>(found->gr_gid);
  }
}

}  // namespace tessary::platform::linux_os
