#include "descriptor_budget.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessary::exporter {
namespace {

// Descriptors open below `limit`, the ones that count against it; 3 when procfs cannot tell.
std::size_t openBelow(rlim_t limit) {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 3;
  std::size_t count = 0;
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || static_cast<int>(fd) == own) continue;
    if (fd < limit) ++count;
  }
  closedir(directory);
  return count;
}

}  // namespace

Result<void> reserveDescriptors(std::size_t more, const char* what) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return Failure{std::string("getrlimit: ") + std::strerror(errno)};
  const std::size_t open = openBelow(limit.rlim_cur);
  const std::size_t needed = open + more;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
      rlimit raised = limit;
      raised.rlim_cur = static_cast<rlim_t>(needed);
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return {};
    }
    return Failure{"the descriptor limit is " + std::to_string(limit.rlim_cur) + " (hard limit " +
                   (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) +
                   ") and serving needs " + std::to_string(needed) + ": " + std::to_string(open) + " open and " +
                   std::to_string(more) + " for " + what + "; raise it (ulimit -n " + std::to_string(needed) +
                   ", or LimitNOFILE= in a systemd unit)"};
  }
  return {};
}

}  // namespace tessary::exporter
