/*
 * Checks that the fake queue runs delayed work by its own clock, moved by hand, instead of by real
 * time.
 */
#include "platform/fake/manual_dispatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::platform::fake {
namespace {

using namespace std::chrono_literals;

TEST(ManualQueue, DelayedWorkRunsOnlyOnceDueAndInDeadlineOrder) {
  ManualQueue queue({"q", QualityOfService::standard, true});
  std::vector<int> order;
  queue.asyncAfter(2s, [&] { order.push_back(2); });
  queue.asyncAfter(1s, [&] { order.push_back(1); });
  queue.async([&] { order.push_back(0); });
  EXPECT_EQ(queue.advance(999ms), 1u);
  EXPECT_EQ(order, (std::vector<int>{0}));
  // 999 ms plus 1.001 s is exactly 2 s, so work due at that instant runs too.
  EXPECT_EQ(queue.advance(1s + 1ms), 2u);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(queue.pendingDelayed(), 0u);
}

}  // namespace
}  // namespace tessary::platform::fake
