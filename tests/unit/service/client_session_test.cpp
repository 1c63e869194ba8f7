#include "service/client_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fake/manual_dispatch.h"
#include "recording_measurement.h"

namespace tessary {
namespace {

using platform::fake::ManualDispatch;
using platform::fake::ManualQueue;
using testing::RecordingMeasurement;
using testing::RecordingSharedMeasurement;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class ClientSessionTest : public ::testing::Test {
 protected:
  ManualDispatch dispatch;
  service::CollectQueue collectQueue{dispatch};
  RecordingSharedMeasurement counters{bytesOf("C")};
  RecordingMeasurement energy{bytesOf("E")};
  RecordingMeasurement hardware{std::nullopt};
  service::MeasurementTable table{&counters, &energy, &hardware};
  service::SessionContext context{collectQueue, table};

  ManualQueue* collect() { return dispatch.queueLabelled("TessaryHelper.collect"); }
  ManualQueue* walks() { return dispatch.queueLabelled("TessaryHelper.walk"); }
  // Runs both lanes until neither has work left.
  void runAll() {
    for (bool ran = true; ran;) {
      ran = false;
      for (ManualQueue* queue : dispatch.madeQueues()) ran = queue->runReady() > 0 || ran;
    }
  }
  int totalCalls() { return counters.runCount() + energy.calls + hardware.calls; }
};

TEST_F(ClientSessionTest, CollectReturnsBeforeItsWorkRunsAndRepliesOnce) {
  service::ClientSession session(context, 1001);
  int replies = 0;
  Reply got;
  session.collect("counters", [&](Reply reply) {
    ++replies;
    got = std::move(reply);
  });
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(counters.runCount(), 0);
  ASSERT_NE(walks(), nullptr);
  EXPECT_EQ(walks()->runReady(), 1u);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(got, bytesOf("C"));
  EXPECT_EQ(counters.runs, std::vector<std::vector<std::uint32_t>>{{1001}});
}

// Both queues are made once, together, on the first collect: measurements on the
// concurrent collect queue, the process walks on a serial queue of their own.
TEST_F(ClientSessionTest, TheQueuesAreMadeOnceOnFirstUseWithTheirSettings) {
  EXPECT_TRUE(dispatch.madeQueues().empty());
  service::ClientSession first(context, 1), second(context, 2);
  first.collect("energy", [](Reply) {});
  second.collect("hardware", [](Reply) {});
  ASSERT_EQ(dispatch.madeQueues().size(), 2u);
  ASSERT_NE(collect(), nullptr);
  EXPECT_EQ(collect()->attributes.qos, platform::QualityOfService::utility);
  EXPECT_TRUE(collect()->attributes.concurrent);
  ASSERT_NE(walks(), nullptr);
  EXPECT_EQ(walks()->attributes.qos, platform::QualityOfService::utility);
  EXPECT_FALSE(walks()->attributes.concurrent);
  first.collect("counters", [](Reply) {});
  second.collect("counters", [](Reply) {});
  EXPECT_EQ(dispatch.madeQueues().size(), 2u);
  runAll();
  EXPECT_EQ(totalCalls(), 3);  // one walk for both counters requests
}

TEST_F(ClientSessionTest, EachOperationRunsItsMeasurementWithTheFrequentFlag) {
  service::ClientSession session(context, 42);
  std::vector<std::pair<std::string, Reply>> replies;
  for (const char* name : {"counters", "energy", "energyFrequent", "hardware"}) {
    session.collect(name, [&, name](Reply reply) { replies.emplace_back(name, std::move(reply)); });
  }
  runAll();
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (std::vector<std::pair<std::string, Reply>>{
                         {"counters", bytesOf("C")},
                         {"energy", bytesOf("E")},
                         {"energyFrequent", bytesOf("E")},
                         {"hardware", std::nullopt},  // the measurement gave nothing
                     }));
  EXPECT_EQ(energy.frequentFlags, (std::vector<bool>{false, true}));
  EXPECT_EQ(energy.userIDs, (std::vector<std::uint32_t>{42, 42}));
  EXPECT_EQ(hardware.calls, 1);
  EXPECT_EQ(counters.repliesMadeFor, std::vector<std::uint32_t>{42});
}

TEST_F(ClientSessionTest, UnknownNamesAreAnsweredWithNothingAndTouchNoMeasurement) {
  service::ClientSession session(context, 0);
  int replies = 0;
  for (const char* name : {"", "Counters", "counters ", "energy ", "bogus"}) {
    session.collect(name, [&](Reply reply) {
      ++replies;
      EXPECT_EQ(reply, std::nullopt);
    });
  }
  EXPECT_EQ(replies, 0);  // from the queue, as every answer
  runAll();
  EXPECT_EQ(replies, 5);
  EXPECT_EQ(totalCalls(), 0);
}

TEST_F(ClientSessionTest, AnOperationWithoutAMeasurementIsAnsweredWithNothing) {
  service::MeasurementTable empty;
  service::SessionContext emptyContext{collectQueue, empty};
  service::ClientSession session(emptyContext, 0);
  int replies = 0;
  for (const char* name : {"counters", "energy", "hardware"}) {
    session.collect(name, [&](Reply reply) {
      ++replies;
      EXPECT_EQ(reply, std::nullopt);
    });
  }
  runAll();
  EXPECT_EQ(replies, 3);
}

TEST_F(ClientSessionTest, AMeasurementThatThrowsIsAnsweredWithNothing) {
  class ThrowingMeasurement final : public service::Measurement {
   public:
    Reply measure(const service::MeasurementRequest&) override { throw std::bad_alloc(); }
  };
  ThrowingMeasurement throwing;
  RecordingSharedMeasurement throwingRun{std::nullopt};
  throwingRun.duringRun = [] { throw std::runtime_error("walk"); };
  RecordingSharedMeasurement throwingReply{std::nullopt};
  throwingReply.answerFor = [](std::uint32_t) -> Reply { throw std::bad_alloc(); };
  for (RecordingSharedMeasurement* shared : {&throwingRun, &throwingReply}) {
    service::MeasurementTable throwingTable{shared, nullptr, &throwing};
    service::SessionContext throwingContext{collectQueue, throwingTable};
    service::ClientSession session(throwingContext, 0);
    int replies = 0;
    for (const char* name : {"counters", "hardware"}) {
      session.collect(name, [&](Reply reply) {
        ++replies;
        EXPECT_EQ(reply, std::nullopt);
      });
    }
    runAll();
    EXPECT_EQ(replies, 2);
    EXPECT_EQ(collectQueue.outstanding(0), 0u);  // every place given back
  }
}

TEST_F(ClientSessionTest, VersionAnswersSevenOnTheCallingThreadWhileCollectWorkIsPending) {
  service::ClientSession session(context, 0);
  session.collect("counters", [](Reply) {});
  std::int64_t answer = 0;
  std::thread::id answeredOn;
  session.version([&](std::int64_t version) {
    answer = version;
    answeredOn = std::this_thread::get_id();
  });
  EXPECT_EQ(answer, 7);
  EXPECT_EQ(answeredOn, std::this_thread::get_id());
  EXPECT_EQ(walks()->pending(), 1u);
}

TEST_F(ClientSessionTest, UninstallWithoutAnUninstallerAnswersFalse) {
  service::ClientSession session(context, 0);
  std::optional<bool> answer;
  session.uninstall([&](bool ok) { answer = ok; });
  EXPECT_EQ(answer, false);
}

// Who may uninstall comes from the kernel's record of the peer: root, or a member of the
// administrators' group; anyone else gets false and the uninstaller is never asked.
TEST_F(ClientSessionTest, OnlyRootAndAdministratorsReachTheUninstaller) {
  struct CountingUninstaller final : service::Uninstaller {
    void uninstall(protocol::UninstallReply reply) override {
      ++calls;
      reply(true);
    }
    int calls = 0;
  };
  constexpr std::uint32_t sudo = 27;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> administrators;
    std::uint32_t userID;
    std::vector<std::uint32_t> groups;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"root", sudo, 0, {0}, true},
      {"root without an administrators' group", std::nullopt, 0, {}, true},
      {"a member of the group", sudo, 1000, {1000, 27}, true},
      {"its effective gid", sudo, 1000, {27}, true},
      {"a user outside it", sudo, 1000, {1000, 100}, false},
      {"no administrators' group on this machine", std::nullopt, 1000, {1000, 27}, false},
  };
  for (const auto& c : cases) {
    CountingUninstaller uninstaller;
    service::SessionContext withUninstaller{collectQueue, table, &uninstaller, c.administrators};
    service::ClientSession session(withUninstaller, c.userID, c.groups);
    std::optional<bool> answer;
    session.uninstall([&](bool ok) { answer = ok; });
    EXPECT_EQ(answer, c.allowed) << c.name;
    EXPECT_EQ(uninstaller.calls, c.allowed ? 1 : 0) << c.name;
  }
}

// A session is gone once its connection has closed: its work that has not started never
// starts (no walk, no measurement), and each request is still answered once, with nothing.
TEST_F(ClientSessionTest, WorkOfASessionThatIsGoneNeverStarts) {
  int replies = 0;
  {
    service::ClientSession session(context, 1007);
    for (const char* name : {"counters", "counters", "energy", "hardware"}) {
      session.collect(name, [&](Reply reply) {
        ++replies;
        EXPECT_EQ(reply, std::nullopt);
      });
    }
  }
  runAll();
  EXPECT_EQ(replies, 4);
  EXPECT_EQ(totalCalls(), 0);
  EXPECT_EQ(collectQueue.outstanding(1007), 0u);
}

}  // namespace
}  // namespace tessary
