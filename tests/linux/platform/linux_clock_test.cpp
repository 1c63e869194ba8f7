#include "platform/linux/linux_clock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/uptime.h"

namespace tessary::platform::linux_os {
namespace {

TEST(LinuxClock, NeverGoesBackwards) {
  LinuxClock clock;
  Uptime uptime(clock);
  std::uint64_t previous = uptime.now();
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t next = uptime.now();
    ASSERT_GE(next, previous);
    previous = next;
  }
}

TEST(LinuxClock, IsOnTheTimeLineOfProcfsStartTimes) {
  // /proc/self/stat field 22 is this process's start in clock ticks since boot; converted, it
  // must lie before now and not long before (the test process started moments ago).
  LinuxClock clock;
  Uptime uptime(clock);
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t afterName = text.rfind(')');
  ASSERT_NE(afterName, std::string::npos);
  std::istringstream fields(text.substr(afterName + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;
  const std::uint64_t start = uptime.nanoseconds(std::stoull(field));
  const std::uint64_t now = uptime.now();
  EXPECT_LE(start, now);
  EXPECT_LT(now - start, 600'000'000'000ULL);
}

TEST(LinuxClock, TimebaseTurnsTicksIntoNanoseconds) {
  LinuxClock clock;
  Timebase timebase;
  ASSERT_EQ(clock.timebaseInfo(timebase), 0);
  ASSERT_NE(timebase.denom, 0u);
  EXPECT_EQ(100ULL * timebase.numer / timebase.denom * static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)),
            100'000'000'000ULL);
}

}  // namespace
}  // namespace tessary::platform::linux_os
