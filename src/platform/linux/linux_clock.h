#pragma once
#include "platform/clock.h"

namespace tessary::platform::linux_os {

// CLOCK_BOOTTIME: the time line of procfs start times, which count from boot including
// suspend. The timebase turns procfs clock ticks (sysconf(_SC_CLK_TCK)) into nanoseconds.
class LinuxClock final : public Clock {
 public:
  std::uint64_t uptimeNanoseconds() override;
  int timebaseInfo(Timebase& timebase) override;
};

}  // namespace tessary::platform::linux_os
