/*
 * Checks the conversion of clock ticks to nanoseconds by a timebase ratio, using a fake clock that
 * supplies the ratio, the readings and a call count. Where the ratio can't be used, the ticks must
 * come back unchanged.
 */
#include "platform/uptime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fake/fake_clock.h"

namespace tessary {
namespace {

using platform::fake::FakeClock;

TEST(Uptime, MultipliesFirstAndTruncates) {
  FakeClock clock;
  clock.ratio = {125, 3};
  platform::Uptime uptime(clock);
  // One tick is 125 / 3 = 41.67, cut to 41. Three ticks give 375 / 3 = 125; dividing first would
  // give 3 * 41 = 123.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {3, 125}, {1, 41}, {0, 0}, {6, 250}, {1'000'000, 41'666'666}};
  for (const auto& [ticks, nanoseconds] : cases) EXPECT_EQ(uptime.nanoseconds(ticks), nanoseconds) << ticks;
}

TEST(Uptime, EqualRatiosAndFailedTimebaseReturnTheInput) {
  struct Case {
    platform::Timebase ratio;
    int result;
  };
  for (const Case& c : {Case{{1, 1}, 0}, Case{{0, 0}, 0}, Case{{7, 7}, 0}, Case{{125, 3}, 5}}) {
    FakeClock clock;
    clock.ratio = c.ratio;
    clock.timebaseResult = c.result;  // a failed call leaves the ratio 0/0
    platform::Uptime uptime(clock);
    // The largest tick value would overflow 64 bits if multiplied by 7, so an equal ratio must not
    // go through that product.
    for (std::uint64_t ticks : {0ULL, 1ULL, 12345ULL, ~0ULL}) EXPECT_EQ(uptime.nanoseconds(ticks), ticks);
  }
}

TEST(Uptime, ZeroDenominatorDoesNotDivide) {
  FakeClock clock;
  clock.ratio = {5, 0};
  platform::Uptime uptime(clock);
  EXPECT_EQ(uptime.nanoseconds(9), 9u);
}

TEST(Uptime, TimebaseIsFilledOnceOnFirstConversionEvenWhenThreadsRace) {
  FakeClock clock;
  clock.ratio = {125, 3};
  platform::Uptime uptime(clock);
  (void)uptime.now();
  EXPECT_EQ(clock.timebaseCalls, 0);  // not at start-up
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // 1600 conversions compete for the first use, yet the ratio may be fetched only once.
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (uptime.nanoseconds(3) != 125) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(clock.timebaseCalls, 1);
}

TEST(Uptime, NowIsTheClockReadingAsItComes) {
  FakeClock clock;
  clock.now = 77;
  platform::Uptime uptime(clock);
  EXPECT_EQ(uptime.now(), 77u);
  clock.advance(10);
  EXPECT_EQ(uptime.now(), 87u);
}

}  // namespace
}  // namespace tessary
