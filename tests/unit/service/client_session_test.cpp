#include "service/client_session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/fake/manual_dispatch.h"
#include "recording_measurement.h"

namespace tessary {
namespace {

using platform::fake::ManualDispatch;
using platform::fake::ManualQueue;
using testing::RecordingMeasurement;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class ClientSessionTest : public ::testing::Test {
 protected:
  ManualDispatch dispatch;
  service::CollectQueue collectQueue{dispatch};
  RecordingMeasurement counters{bytesOf("C")};
  RecordingMeasurement energy{bytesOf("E")};
  RecordingMeasurement hardware{std::nullopt};
  service::MeasurementTable table{&counters, &energy, &hardware};
  service::SessionContext context{collectQueue, table};

  ManualQueue& queue() { return *dispatch.madeQueues().at(0); }
  int totalCalls() const { return counters.calls + energy.calls + hardware.calls; }
};

TEST_F(ClientSessionTest, CollectReturnsBeforeItsWorkRunsAndRepliesOnce) {
  service::ClientSession session(context, 501);
  int replies = 0;
  Reply got;
  session.collect("counters", [&](Reply reply) {
    ++replies;
    got = std::move(reply);
  });
  EXPECT_EQ(replies, 0);
  EXPECT_EQ(counters.calls, 0);
  ASSERT_EQ(dispatch.madeQueues().size(), 1u);
  EXPECT_EQ(queue().runReady(), 1u);
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(got, bytesOf("C"));
  EXPECT_EQ(counters.userIDs, std::vector<std::uint32_t>{501});
}

TEST_F(ClientSessionTest, TheCollectQueueIsMadeOnceOnFirstUseWithItsSettings) {
  EXPECT_TRUE(dispatch.madeQueues().empty());
  service::ClientSession first(context, 1), second(context, 2);
  first.collect("energy", [](Reply) {});
  second.collect("hardware", [](Reply) {});
  ASSERT_EQ(dispatch.madeQueues().size(), 1u);
  const auto& attributes = queue().attributes;
  EXPECT_EQ(attributes.label, "TessaryHelper.collect");
  EXPECT_EQ(attributes.qos, platform::QualityOfService::utility);
  EXPECT_TRUE(attributes.concurrent);
  EXPECT_EQ(queue().runReady(), 2u);
}

TEST_F(ClientSessionTest, EachOperationRunsItsMeasurementWithTheFrequentFlag) {
  service::ClientSession session(context, 42);
  std::vector<Reply> replies;
  for (const char* name : {"counters", "energy", "energyFrequent", "hardware"}) {
    session.collect(name, [&](Reply reply) { replies.push_back(std::move(reply)); });
  }
  queue().runReady();
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0], bytesOf("C"));
  EXPECT_EQ(replies[1], bytesOf("E"));
  EXPECT_EQ(replies[2], bytesOf("E"));
  EXPECT_EQ(replies[3], std::nullopt);  // the measurement gave nothing
  EXPECT_EQ(energy.frequentFlags, (std::vector<bool>{false, true}));
  EXPECT_EQ(energy.userIDs, (std::vector<std::uint32_t>{42, 42}));
  EXPECT_EQ(hardware.calls, 1);
}

TEST_F(ClientSessionTest, UnknownNamesAreAnsweredWithNothingAndTouchNoMeasurement) {
  service::ClientSession session(context, 0);
  int replies = 0;
  for (const char* name : {"", "Counters", "energy ", "bogus"}) {
    session.collect(name, [&](Reply reply) {
      ++replies;
      EXPECT_EQ(reply, std::nullopt);
    });
  }
  queue().runReady();
  EXPECT_EQ(replies, 4);
  EXPECT_EQ(totalCalls(), 0);
}

TEST_F(ClientSessionTest, AnOperationWithoutAMeasurementIsAnsweredWithNothing) {
  service::MeasurementTable empty;
  service::SessionContext emptyContext{collectQueue, empty};
  service::ClientSession session(emptyContext, 0);
  int replies = 0;
  session.collect("counters", [&](Reply reply) {
    ++replies;
    EXPECT_EQ(reply, std::nullopt);
  });
  queue().runReady();
  EXPECT_EQ(replies, 1);
}

class ThrowingMeasurement final : public service::Measurement {
 public:
  Reply measure(const service::MeasurementRequest&) override { throw std::bad_alloc(); }
};

TEST_F(ClientSessionTest, AMeasurementThatThrowsIsAnsweredWithNothing) {
  ThrowingMeasurement throwing;
  service::MeasurementTable throwingTable{&throwing, nullptr, nullptr};
  service::SessionContext throwingContext{collectQueue, throwingTable};
  service::ClientSession session(throwingContext, 0);
  int replies = 0;
  session.collect("counters", [&](Reply reply) {
    ++replies;
    EXPECT_EQ(reply, std::nullopt);
  });
  queue().runReady();
  EXPECT_EQ(replies, 1);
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
  EXPECT_EQ(queue().pending(), 1u);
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

TEST_F(ClientSessionTest, TheSessionMayBeGoneBeforeItsWorkRuns) {
  int replies = 0;
  {
    service::ClientSession session(context, 7);
    session.collect("counters", [&](Reply reply) {
      ++replies;
      EXPECT_TRUE(reply);
    });
  }
  queue().runReady();
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(counters.userIDs, std::vector<std::uint32_t>{7});
}

}  // namespace
}  // namespace tessary
