#include "platform/linux/linux_clock.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>

namespace tessary::platform::linux_os {

std::uint64_t LinuxClock::uptimeNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

int LinuxClock::timebaseInfo(Timebase& timebase) {
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return errno != 0 ? errno : EINVAL;
  const std::uint64_t nanosecondsPerSecond = 1'000'000'000ULL;
  const std::uint64_t divisor = std::gcd(nanosecondsPerSecond, static_cast<std::uint64_t>(ticksPerSecond));
  timebase.numer = static_cast<std::uint32_t>(nanosecondsPerSecond / divisor);
  timebase.denom = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticksPerSecond) / divisor);
  return 0;
}

}  // namespace tessary::platform::linux_os
