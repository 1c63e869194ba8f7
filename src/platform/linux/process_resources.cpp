#include "platform/linux/process_resources.h"

#include <malloc.h>
#include <sys/resource.h>

namespace tessary::platform::linux_os {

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
  return currentDescriptorLimit();
}

void boundAllocator(int arenas, std::size_t mmapThresholdBytes) {
  (void)::mallopt(M_ARENA_MAX, arenas);
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThresholdBytes));
}

void AllocatorMemoryRelease::releaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace tessary::platform::linux_os
