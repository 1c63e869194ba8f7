/*
 * Checks a repeating timer on a hand-advanced queue: calls come once per interval, and cancelling
 * stops them, whether done from outside or from within the handler.
 */
#include "platform/repeating_timer.h"

#include <gtest/gtest.h>

#include "platform/fake/manual_dispatch.h"

namespace tessary::platform {
namespace {

TEST(RepeatingTimer, CallsEveryIntervalUntilCancelled) {
  fake::ManualQueue queue(QueueAttributes{"ticks", QualityOfService::utility, true});
  int calls = 0;
  std::unique_ptr<RepeatingTimer> timer = RepeatingTimer::start(queue, std::chrono::seconds(1), [&] { ++calls; });
  queue.advance(std::chrono::milliseconds(999));
  EXPECT_EQ(calls, 0);
  queue.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(calls, 1);
  // One advance over four intervals gives four calls, not one.
  queue.advance(std::chrono::seconds(4));
  EXPECT_EQ(calls, 5);
  timer->cancel();
  queue.advance(std::chrono::seconds(10));
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(queue.pendingDelayed(), 0u);
}

TEST(RepeatingTimer, CancelFromInsideTheHandlerStopsTheNextCall) {
  fake::ManualQueue queue(QueueAttributes{"ticks", QualityOfService::utility, true});
  int calls = 0;
  std::unique_ptr<RepeatingTimer> timer;
  // The handler reaches timer through a reference, which works because it first runs during
  // advance, after the assignment.
  timer = RepeatingTimer::start(queue, std::chrono::seconds(1), [&] {
    if (++calls == 2) timer->cancel();
  });
  queue.advance(std::chrono::seconds(10));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tessary::platform
