/*
 * Checks that a number of further descriptors fits under the process's soft limit, counting the
 * open ones through procfs. The limit is raised only when the first count shows too little room,
 * and a failure reports the figures found after raising.
 */
#include "descriptor_budget.h"

#include <dirent.h>

#include <cstdlib>
#include <string>

#include "system/descriptor_limit.h"

namespace tessary::exporter {
namespace {

// Descriptors open below `limit`, the ones that count against it; 3 when procfs cannot tell.
std::size_t openBelow(std::uint64_t limit) {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return 3;
  std::size_t count = 0;
  // The listing itself holds a descriptor, closed again below, so it is left out of the count.
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    char* end = nullptr;
    const unsigned long fd = std::strtoul(entry->d_name, &end, 10);
    // Skips names that are not whole numbers, such as the dot entries.
    if (end == entry->d_name || *end != '\0' || static_cast<int>(fd) == own) continue;
    if (fd < limit) ++count;
  }
  closedir(directory);
  return count;
}

}  // namespace

Result<void> reserveDescriptors(std::size_t more, const char* what) {
  system::DescriptorLimit limit = system::currentDescriptorLimit();
  std::size_t open = openBelow(limit.soft);
  if (open + more <= limit.soft) return {};
  limit = system::raiseDescriptorLimit();
  // Counted again because descriptors above the old limit may lie below the new one. With 1000
  // open and 50 more wanted, 1024 is too low, while a raised 4096 holds the 1050.
  open = openBelow(limit.soft);
  if (open + more <= limit.soft) return {};
  const std::string needed = std::to_string(open + more);
  return Failure{"the descriptor limit is " + std::to_string(limit.soft) + " and serving needs " + needed + ": " +
                 std::to_string(open) + " open and " + std::to_string(more) + " for " + what +
                 "; raise it (ulimit -n " + needed + ", or LimitNOFILE= in a systemd unit)"};
}

}  // namespace tessary::exporter
