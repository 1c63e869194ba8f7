#include "platform/linux/process_resources.h"

#include <malloc.h>

namespace tessary::platform::linux_os {

void boundAllocator(int arenas, std::size_t mmapThresholdBytes) {
  (void)::mallopt(M_ARENA_MAX, arenas);
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThresholdBytes));
}

void AllocatorMemoryRelease::releaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace tessary::platform::linux_os
