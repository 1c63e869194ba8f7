// The collect queue on hand-run queues: per-user bounds, the round-robin lane, and the shared
// process walks.
#include "service/collect_queue.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fake/fake_clock.h"
#include "platform/fake/manual_dispatch.h"
#include "recording_measurement.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using platform::fake::ManualDispatch;
using platform::fake::ManualQueue;
using testing::RecordingSharedMeasurement;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class CollectQueueTest : public ::testing::Test {
 protected:
  // A session's token: its work is dropped once this is reset.
  std::shared_ptr<const bool> session = std::make_shared<const bool>(true);

  ManualQueue& collect() { return *dispatch.queueLabelled("TessaryHelper.collect"); }
  ManualQueue& walks() { return *dispatch.queueLabelled("TessaryHelper.walk"); }

  // Work that records its turn under `name`.
  void submit(service::CollectQueue& queue, std::uint32_t userID, std::string name, std::function<void()> during = {}) {
    queue.submit(
        userID, session,
        [this, name, during] {
          order.push_back(name);
          if (during) during();
          return Reply(bytesOf(name));
        },
        [this, name](Reply reply) { replies[name] = std::move(reply); });
  }
  void submitCounters(service::CollectQueue& queue, std::uint32_t userID, std::string name,
                      std::weak_ptr<const void> owner) {
    queue.submitShared(userID, std::move(owner), counters,
                       [this, name](Reply reply) { replies[name] = std::move(reply); });
  }

  ManualDispatch dispatch;
  RecordingSharedMeasurement counters{std::nullopt};
  std::vector<std::string> order;
  std::map<std::string, Reply> replies;
};

// One user's flood waits behind itself: every user with work gets a turn before anyone gets a
// second one.
TEST_F(CollectQueueTest, WorkIsServedRoundRobinAcrossUsers) {
  service::CollectQueue queue(dispatch, {.concurrency = 1});
  for (int i = 1; i <= 5; ++i) submit(queue, 1000, "flood" + std::to_string(i));
  submit(queue, 1001, "b1");
  submit(queue, 1001, "b2");
  submit(queue, 1002, "c1");
  collect().runReady();
  EXPECT_EQ(order, (std::vector<std::string>{"flood1", "b1", "c1", "flood2", "b2", "flood3", "flood4", "flood5"}));
  EXPECT_EQ(replies.size(), 8u);
  EXPECT_EQ(replies["b2"], bytesOf("b2"));
}

// A user holds at most one thread of the collect queue: while its work runs, a second server
// passes over its next piece and takes another user's.
TEST_F(CollectQueueTest, OneUsersWorkHoldsOneThreadAtATime) {
  service::CollectQueue queue(dispatch, {.concurrency = 2});
  submit(queue, 1000, "a1", [this] { collect().runReady(); });  // the second server runs inside a1
  submit(queue, 1000, "a2");
  submit(queue, 1001, "b1");
  collect().runReady();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
}

// Queued and running work count against the user's bound, all kinds together; one more is
// answered at once with nothing and never queued; other users are not touched by it, and
// each answer gives its place back.
TEST_F(CollectQueueTest, AUserOverItsBoundIsAnsweredAtOnceWithNothing) {
  service::CollectQueue queue(dispatch, {.perUser = 3});
  submit(queue, 1000, "a1");
  submit(queue, 1000, "a2");
  submitCounters(queue, 1000, "a3", session);
  EXPECT_TRUE(replies.empty());
  submit(queue, 1000, "over");
  submitCounters(queue, 1000, "over-counters", session);
  EXPECT_EQ(replies, (std::map<std::string, Reply>{{"over", std::nullopt}, {"over-counters", std::nullopt}}));
  EXPECT_EQ(queue.outstanding(1000), 3u);
  submit(queue, 1001, "b1");
  EXPECT_EQ(queue.outstanding(1001), 1u);

  collect().runReady();
  walks().runReady();
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2"}));
  EXPECT_EQ(counters.runs, std::vector<std::vector<std::uint32_t>>{{1000}});
  EXPECT_EQ(queue.outstanding(1000), 0u);
  submit(queue, 1000, "again");
  collect().runReady();
  EXPECT_EQ(replies["again"], bytesOf("again"));
}

// Concurrent counters requests share one walk: one run for all the users waiting when it
// starts, each user's reply made once and given to each of its requests; a request that
// arrives during the walk waits for the next one, which serves all such requests.
TEST_F(CollectQueueTest, CountersRequestsWaitingTogetherShareOneWalk) {
  service::CollectQueue queue(dispatch);
  counters.answerFor = [](std::uint32_t userID) { return Reply(bytesOf("for " + std::to_string(userID))); };
  submitCounters(queue, 1001, "b1", session);
  submitCounters(queue, 1000, "a1", session);
  submitCounters(queue, 1001, "b2", session);
  submitCounters(queue, 0, "root", session);
  submitCounters(queue, 1000, "a2", session);
  int walksSeen = 0;
  counters.duringRun = [&] {
    if (++walksSeen > 1) return;
    submitCounters(queue, 1002, "c-during", session);
    submitCounters(queue, 1000, "a-during", session);
  };
  EXPECT_EQ(walks().pending(), 1u);
  walks().runReady();
  EXPECT_EQ(counters.runs, (std::vector<std::vector<std::uint32_t>>{{1001, 1000, 0}, {1002, 1000}}));
  EXPECT_EQ(counters.repliesMadeFor, (std::vector<std::uint32_t>{1001, 1000, 0, 1002, 1000}));
  EXPECT_EQ(replies, (std::map<std::string, Reply>{
                         {"a1", bytesOf("for 1000")},
                         {"a2", bytesOf("for 1000")},
                         {"b1", bytesOf("for 1001")},
                         {"b2", bytesOf("for 1001")},
                         {"root", bytesOf("for 0")},
                         {"c-during", bytesOf("for 1002")},
                         {"a-during", bytesOf("for 1000")},
                     }));
  EXPECT_EQ(walks().pending(), 0u);
}

// The requests of one user in one walk get the very same bytes, not a copy each, and the
// walk's data is gone before the first of them is answered.
TEST_F(CollectQueueTest, OneUsersRequestsInAWalkShareOneReplyMadeAfterTheWalkIsFreed) {
  service::CollectQueue queue(dispatch);
  counters.answerFor = [](std::uint32_t userID) { return Reply(bytesOf("for " + std::to_string(userID))); };
  std::vector<SharedReply> received;
  std::vector<int> runsAliveWhenAnswered;
  for (const std::uint32_t userID : {1000u, 1000u, 1000u, 1001u}) {
    queue.submitShared(userID, session, counters, [&](SharedReply reply) {
      runsAliveWhenAnswered.push_back(counters.runsAlive);
      received.push_back(std::move(reply));
    });
  }
  walks().runReady();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(runsAliveWhenAnswered, (std::vector<int>{0, 0, 0, 0}));
  ASSERT_TRUE(received[0] && received[3]);
  EXPECT_EQ(*received[0], bytesOf("for 1000"));
  EXPECT_EQ(received[1].shared(), received[0].shared());
  EXPECT_EQ(received[2].shared(), received[0].shared());
  EXPECT_EQ(*received[3], bytesOf("for 1001"));
  EXPECT_EQ(counters.repliesMadeFor, (std::vector<std::uint32_t>{1000, 1001}));
}

// Work whose connection has closed is dropped before it starts: answered with nothing, and a
// walk with nobody left to answer is not taken at all.
TEST_F(CollectQueueTest, WorkOfAClosedConnectionIsDroppedUnstarted) {
  service::CollectQueue queue(dispatch);
  auto closing = std::make_shared<const bool>(true);
  submitCounters(queue, 1000, "gone1", closing);
  submitCounters(queue, 1000, "gone2", closing);
  queue.submit(
      1000, closing,
      [this] {
        order.push_back("gone-hardware");
        return Reply(Bytes{1});
      },
      [this](Reply reply) { replies["gone-hardware"] = std::move(reply); });
  closing.reset();
  walks().runReady();
  collect().runReady();
  EXPECT_EQ(counters.runCount(), 0);
  EXPECT_TRUE(order.empty());
  const std::map<std::string, Reply> nothing = {
      {"gone1", std::nullopt}, {"gone2", std::nullopt}, {"gone-hardware", std::nullopt}};
  EXPECT_EQ(replies, nothing);
  EXPECT_EQ(queue.outstanding(1000), 0u);

  // In a walk shared with others, a user whose requests have all gone gets no reply made.
  auto leaving = std::make_shared<const bool>(true);
  submitCounters(queue, 1001, "stays", session);
  submitCounters(queue, 1002, "leaves", leaving);
  counters.duringRun = [&] { leaving.reset(); };
  walks().runReady();
  EXPECT_EQ(counters.runs, (std::vector<std::vector<std::uint32_t>>{{1001, 1002}}));
  EXPECT_EQ(counters.repliesMadeFor, std::vector<std::uint32_t>{1001});
  EXPECT_EQ(replies["leaves"], std::nullopt);
}

// A walk that starts from idle waits a thirty-second of the last walk's time (at most 50 ms),
// so that requests sent together share it; requests that waited through a walk do not wait
// again.
TEST_F(CollectQueueTest, AWalkFromIdleGathersTheRequestsSentWithTheFirst) {
  platform::fake::FakeClock clock;
  const platform::Uptime uptime(clock);
  service::CollectQueue queue(dispatch, {.clock = &uptime});
  counters.duringRun = [&] { clock.advance(80'000'000); };  // each walk takes 80 ms
  submitCounters(queue, 1000, "first", session);
  EXPECT_EQ(walks().pending(), 1u);  // nothing to go by yet: at once
  walks().runReady();
  ASSERT_EQ(counters.runCount(), 1);

  submitCounters(queue, 1000, "a", session);
  EXPECT_EQ(walks().pending(), 0u);
  EXPECT_EQ(walks().pendingDelayed(), 1u);
  walks().advance(2ms);
  submitCounters(queue, 1001, "b", session);
  EXPECT_EQ(counters.runCount(), 1);
  walks().advance(500us);
  EXPECT_EQ(counters.runs.back(), (std::vector<std::uint32_t>{1000, 1001}));

  counters.duringRun = [&] { clock.advance(10'000'000'000); };  // a 10 s walk: the wait stays at 50 ms
  submitCounters(queue, 1000, "c", session);
  walks().advance(10ms);
  EXPECT_EQ(counters.runCount(), 3);
  submitCounters(queue, 1000, "d", session);
  walks().advance(49ms);
  EXPECT_EQ(counters.runCount(), 3);
  walks().advance(1ms);
  EXPECT_EQ(counters.runCount(), 4);
  EXPECT_EQ(replies.size(), 5u);
}

}  // namespace
}  // namespace tessary
