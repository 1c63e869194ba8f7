#pragma once
// Hands the allocator's free memory back to the system. A sample of many processes leaves
// most of its memory free once they are gone; this is how the daemon's footprint follows.

namespace tessary::platform {

class MemoryRelease {
 public:
  virtual ~MemoryRelease() = default;
  // Costs about as much as touching the free memory once; call it after a shrink, not always.
  virtual void releaseFreeMemory() = 0;
};

}  // namespace tessary::platform
