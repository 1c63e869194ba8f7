#include "service/listener.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fake/fake_connection.h"
#include "protocol/exported_service.h"
#include "protocol/wire_format.h"
#include "platform/fake/manual_dispatch.h"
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
  testing::RecordingMeasurement counters{Bytes{1, 2, 3}};
  service::MeasurementTable table{&counters, nullptr, nullptr};
  service::SessionContext context{collectQueue, table};
  NullListener listener;
  const std::string requirement = protocol::HelperService::codeSigningRequirement("com.example.client", protocol::HelperService::team);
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
  ASSERT_TRUE(second.deliver(std::span(call).subspan(protocol::lengthPrefix), [&](Bytes frame) { answer = std::move(frame); }));
  dispatch.madeQueues().at(0)->runReady();
  EXPECT_EQ(answer, protocol::encodeCollectReply(9, Bytes{1, 2, 3}));
  EXPECT_EQ(counters.userIDs, std::vector<std::uint32_t>{65534});
}

TEST(CodeSigningRequirementTest, IsBuiltExactlyFromTheIdentifierAndTheTeam) {
  EXPECT_EQ(protocol::HelperService::codeSigningRequirement("com.tessary.app", "K3XV8R1TQ9"),
            "identifier \"com.tessary.app\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"");
  EXPECT_EQ(protocol::HelperService::codeSigningRequirement("", "T"),
            "identifier \"\" and anchor apple generic and certificate leaf[subject.OU] = \"T\"");
  EXPECT_EQ(protocol::HelperService::team, "K3XV8R1TQ9");
  EXPECT_EQ(protocol::HelperService::clientIdentifier(), TESSARY_EXPECTED_CLIENT_IDENTIFIER);
}

}  // namespace
}  // namespace tessary
