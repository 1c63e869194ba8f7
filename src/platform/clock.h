#pragma once
// The monotonic clock and the ratio that turns the OS's process-accounting ticks into
// nanoseconds of that same clock.
#include <cstdint>

namespace tessary::platform {

struct Timebase {
  std::uint32_t numer = 0;
  std::uint32_t denom = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since boot, never decreasing.
  virtual std::uint64_t uptimeNanoseconds() = 0;
  // Fills `timebase`; returns 0 on success, an error code otherwise (callers may ignore it).
  virtual int timebaseInfo(Timebase& timebase) = 0;
};

}  // namespace tessary::platform
