// The admission queue serves users in turn: a user with many queued connections waits
// behind itself, and another user's next connection is taken after at most one of theirs.
#include "platform/linux/fair_admission_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

namespace tessary::platform::linux_os {
namespace {

TEST(FairAdmissionQueue, UsersAreServedInTurnWhateverTheirQueuesHold) {
  std::mutex mutex;
  std::vector<std::uint32_t> order;
  std::latch started(1), release(1);
  std::atomic<int> drains{0};
  std::latch allDone(1 + 12 + 2 + 1);
  {
    FairAdmissionQueue queue(1, 8, [&] { ++drains; });
    auto job = [&](std::uint32_t user) {
      return [&, user] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(user);
        }
        allDone.count_down();
      };
    };
    // The only worker waits in a first job while the queue fills.
    queue.submit(1, [&] {
      started.count_down();
      release.wait();
      allDone.count_down();
    });
    started.wait();
    for (int i = 0; i < 12; ++i) queue.submit(1, job(1));  // a flood of user 1
    queue.submit(2, job(2));
    queue.submit(3, job(3));
    queue.submit(2, job(2));
    EXPECT_EQ(queue.pending(), 15u);
    release.count_down();
    allDone.wait();
  }
  ASSERT_EQ(order.size(), 15u);
  // Round-robin from the first user with work: 1, 2, 3, 1, 2, then user 1's remaining ten.
  const std::vector<std::uint32_t> expected = {1, 2, 3, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(order, expected);
  // The queue held 15 at once, above the flood mark of 8: memory was given back once.
  EXPECT_EQ(drains.load(), 1);
}

TEST(FairAdmissionQueue, JobsStillQueuedAtTheEndAreDroppedNotRun) {
  std::latch started(1), release(1);
  std::atomic<int> ran{0};
  auto held = std::make_shared<int>(0);
  {
    FairAdmissionQueue queue(1);
    queue.submit(7, [&] {
      started.count_down();
      release.wait();
    });
    started.wait();
    queue.submit(7, [&, held] { ++ran; });
    release.count_down();
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(held.use_count(), 1);  // the dropped job gave back what it held
}

}  // namespace
}  // namespace tessary::platform::linux_os
