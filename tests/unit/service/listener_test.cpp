#include "service/listener.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fake/fake_connection.h"
#include "platform/fake/manual_dispatch.h"
#include "protocol/exported_service.h"
#include "protocol/wire_format.h"
#include "recording_measurement.h"

namespace tessary {
namespace {

using platform::fake::FakeConnection;

class NullListener final : public platform::ServiceListener {
 public:
  void setDelegate(platform::ListenerDelegate*) override {}
  void resume() override {}
};

class ListenerTest : public ::testing::Test {
 protected:
  platform::fake::ManualDispatch dispatch;
  service::CollectQueue collectQueue{dispatch};
  testing::RecordingSharedMeasurement counters{Bytes{1, 2, 3}};
  service::MeasurementTable table{&counters, nullptr, nullptr};
  service::SessionContext context{collectQueue, table};
  NullListener listener;
  const std::string requirement =
      protocol::HelperService::codeSigningRequirement("com.example.client", protocol::HelperService::team);
  service::Listener delegate{context, requirement};
};

TEST_F(ListenerTest, ConfiguresEachConnectionInOrderAndAcceptsIt) {
  FakeConnection connection(501);
  EXPECT_TRUE(delegate.shouldAcceptNewConnection(listener, connection));
  EXPECT_EQ(connection.calls(), (std::vector<std::string>{"setCodeSigningRequirement", "effectiveUserIdentifier",
                                                          "peerGroups", "setMessageHandler", "resume"}));
  EXPECT_EQ(connection.requirement(), requirement);
  const auto* exported = dynamic_cast<const protocol::ExportedService*>(connection.handler().get());
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(exported->interface().protocolName, "HelperServiceProtocol");
  EXPECT_EQ(exported->interface().selectors,
            (std::vector<std::string>{"versionWithReply:", "collect:reply:", "uninstallWithReply:"}));
}

TEST_F(ListenerTest, EveryConnectionGetsItsOwnSessionWithItsPeersUser) {
  FakeConnection first(0), second(65534), third(65534);
  for (FakeConnection* connection : {&first, &second, &third}) {
    EXPECT_TRUE(delegate.shouldAcceptNewConnection(listener, *connection));
  }
  auto sessionOf = [](const FakeConnection& connection) {
    return dynamic_cast<const protocol::ExportedService&>(*connection.handler()).object();
  };
  auto userOf = [&](const FakeConnection& connection) {
    return dynamic_cast<service::ClientSession&>(*sessionOf(connection)).userID();
  };
  EXPECT_EQ(userOf(first), 0u);
  EXPECT_EQ(userOf(second), 65534u);
  EXPECT_NE(sessionOf(second), sessionOf(third));

  // The session carries its user into the measurement, through the wire format.
  std::optional<Bytes> answer;
  const Bytes call = protocol::encodeCollectCall(9, "counters");
  ASSERT_TRUE(
      second.deliver(std::span(call).subspan(protocol::lengthPrefix), [&](Bytes frame) { answer = std::move(frame); }));
  dispatch.queueLabelled("TessaryHelper.walk")->runReady();
  EXPECT_EQ(answer, protocol::encodeCollectReply(9, Bytes{1, 2, 3}));
  EXPECT_EQ(counters.runs, std::vector<std::vector<std::uint32_t>>{{65534}});
}

// The connection drops its session when it closes; what it asked for and was not started by
// then costs nothing: no walk is taken, no measurement runs.
TEST_F(ListenerTest, AConnectionClosedBeforeItsWorkStartsCostsNoSample) {
  testing::RecordingMeasurement hardware{Bytes{4}};
  service::MeasurementTable withHardware{&counters, nullptr, &hardware};
  service::SessionContext hardwareContext{collectQueue, withHardware};
  service::Listener hardwareDelegate{hardwareContext, requirement};
  FakeConnection closing(1000), staying(1001);
  for (FakeConnection* connection : {&closing, &staying}) {
    ASSERT_TRUE(hardwareDelegate.shouldAcceptNewConnection(listener, *connection));
  }
  std::vector<Bytes> closingAnswers, stayingAnswers;
  auto call = [](FakeConnection& connection, std::uint64_t id, const char* name, std::vector<Bytes>& answers) {
    const Bytes frame = protocol::encodeCollectCall(id, name);
    return connection.deliver(std::span(frame).subspan(protocol::lengthPrefix),
                              [&answers](Bytes reply) { answers.push_back(std::move(reply)); });
  };
  ASSERT_TRUE(call(closing, 1, "counters", closingAnswers));
  ASSERT_TRUE(call(closing, 2, "hardware", closingAnswers));
  closing.close();
  for (platform::fake::ManualQueue* queue : dispatch.madeQueues()) queue->runReady();
  EXPECT_EQ(counters.runCount(), 0);
  EXPECT_EQ(hardware.calls, 0);

  // The same work of a connection that stays open is done.
  ASSERT_TRUE(call(staying, 3, "counters", stayingAnswers));
  ASSERT_TRUE(call(staying, 4, "hardware", stayingAnswers));
  for (platform::fake::ManualQueue* queue : dispatch.madeQueues()) queue->runReady();
  EXPECT_EQ(counters.runs, std::vector<std::vector<std::uint32_t>>{{1001}});
  EXPECT_EQ(hardware.calls, 1);
  EXPECT_EQ(stayingAnswers.size(), 2u);
}

TEST(CodeSigningRequirementTest, IsBuiltExactlyFromTheIdentifierAndTheTeam) {
  EXPECT_EQ(
      protocol::HelperService::codeSigningRequirement("com.tessary.app", "K3XV8R1TQ9"),
      "identifier \"com.tessary.app\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"");
  EXPECT_EQ(protocol::HelperService::codeSigningRequirement("", "T"),
            "identifier \"\" and anchor apple generic and certificate leaf[subject.OU] = \"T\"");
  EXPECT_EQ(protocol::HelperService::team, "K3XV8R1TQ9");
  EXPECT_EQ(protocol::HelperService::clientIdentifier(), TESSARY_EXPECTED_CLIENT_IDENTIFIER);
}

}  // namespace
}  // namespace tessary
