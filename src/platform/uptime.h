#pragma once
// The daemon's one time line: nanoseconds of the monotonic clock since boot, and the
// conversion of the OS's process-accounting ticks onto it.
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace tessary::platform {

class Uptime {
 public:
  explicit Uptime(platform::Clock& clock) : clock_(clock) {}

  // One clock reading, used as it comes.
  std::uint64_t now() const { return clock_.uptimeNanoseconds(); }

  // ticks × numer ÷ denom, multiplying first; unchanged when numer equals denom (also 0/0,
  // the ratio of a failed timebase call). The timebase is read once, on first use.
  std::uint64_t nanoseconds(std::uint64_t machTicks) const;

 private:
  platform::Clock& clock_;
  mutable std::once_flag timebaseFilled_;
  mutable platform::Timebase timebase_{};
};

}  // namespace tessary::platform
