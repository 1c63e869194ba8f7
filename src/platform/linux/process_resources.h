#pragma once
// Settings of the daemon's own process, made once at start before any thread runs (the
// descriptor limit is raised through system/descriptor_limit.h).
#include <cstddef>

#include "platform/memory_release.h"

namespace tessary::platform::linux_os {

// glibc's allocator: at most `arenas` arenas (each thread otherwise gets one of its own, up
// to eight per core, and each holds on to the peak it ever reached), and blocks of at least
// `mmapThresholdBytes` mapped on their own, so that they go back to the system when freed
// (the default threshold grows with every large block freed and then keeps them in the heap).
void boundAllocator(int arenas, std::size_t mmapThresholdBytes);

// malloc_trim: every free page of every arena goes back to the system.
class AllocatorMemoryRelease final : public MemoryRelease {
 public:
  void releaseFreeMemory() override;
};

}  // namespace tessary::platform::linux_os
