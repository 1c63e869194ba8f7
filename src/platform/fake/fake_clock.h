#pragma once
#include <atomic>

#include "platform/clock.h"

namespace tessary::platform::fake {

// A clock that tests move by hand, with a settable timebase and a count of timebase calls.
class FakeClock final : public Clock {
 public:
  std::uint64_t uptimeNanoseconds() override { return now.load(); }
  int timebaseInfo(Timebase& timebase) override {
    timebaseCalls.fetch_add(1);
    if (timebaseResult != 0) return timebaseResult;
    timebase = ratio;
    return 0;
  }
  void advance(std::uint64_t nanoseconds) { now.fetch_add(nanoseconds); }

  std::atomic<std::uint64_t> now{1'000'000'000};
  Timebase ratio{1, 1};
  int timebaseResult = 0;
  std::atomic<int> timebaseCalls{0};
};

}  // namespace tessary::platform::fake
