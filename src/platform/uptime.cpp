#include "platform/uptime.h"

namespace tessary::platform {

std::uint64_t Uptime::nanoseconds(std::uint64_t machTicks) const {
  std::call_once(timebaseFilled_, [this] {
    timebase_ = platform::Timebase{};
    (void)clock_.timebaseInfo(timebase_);  // on failure the ratio stays 0/0
  });
  if (timebase_.numer == timebase_.denom || timebase_.denom == 0) return machTicks;
  return machTicks * timebase_.numer / timebase_.denom;
}

}  // namespace tessary::platform
