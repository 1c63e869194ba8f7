/*
 * Reads the process's descriptor limits, lifts the soft one and divides what it leaves into
 * entries; the kernel is asked on each call, so a later change counts.
 */
#include "system/descriptor_limit.h"

#include <sys/resource.h>

namespace tessary::system {

DescriptorLimit currentDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max)};
}

DescriptorLimit raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read back rather than assumed, so a refused raise shows the old limits.
  return currentDescriptorLimit();
}

std::size_t keptEntriesWithinLimit(std::size_t reserved, std::size_t perEntry) {
  rlimit limit{};
  if (perEntry == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // No limit at all still leaves the kernel's own ceiling on descriptors (fs.nr_open).
  const std::uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : limit.rlim_cur;
  // Keeps the unsigned subtraction from wrapping. With 1024, 64 reserved and 3 per entry, 320 fit.
  if (soft <= reserved) return 0;
  return static_cast<std::size_t>((soft - reserved) / perEntry);
}

}  // namespace tessary::system
