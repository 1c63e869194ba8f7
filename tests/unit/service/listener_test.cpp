#include "service/listener.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/fake/fake_connection.h"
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
  EXPECT_EQ(connection.calls(), (std::vector<std::string>{"setCodeSigningRequirement", "setExportedInterface",
                                                          "effectiveUserIdentifier", "setExportedObject", "resume"}));
  EXPECT_EQ(connection.requirement(), requirement);
  ASSERT_TRUE(connection.exportedInterface());
  EXPECT_EQ(connection.exportedInterface()->protocolName, "HelperServiceProtocol");
  EXPECT_EQ(connection.exportedInterface()->selectors,
            (std::vector<std::string>{"versionWithReply:", "collect:reply:", "uninstallWithReply:"}));
}

TEST_F(ListenerTest, EveryConnectionGetsItsOwnSessionWithItsPeersUser) {
  FakeConnection first(0), second(65534), third(65534);
  for (FakeConnection* connection : {&first, &second, &third}) {
    EXPECT_TRUE(delegate.shouldAcceptNewConnection(listener, *connection));
  }
  auto userOf = [](const FakeConnection& connection) {
    return dynamic_cast<service::ClientSession&>(*connection.exportedObject()).userID();
  };
  EXPECT_EQ(userOf(first), 0u);
  EXPECT_EQ(userOf(second), 65534u);
  EXPECT_NE(second.exportedObject(), third.exportedObject());

  // The session carries its user into the measurement.
  std::optional<Reply> answer;
  ASSERT_TRUE(second.deliver([&](protocol::HelperServiceProtocol& session) {
    session.collect("counters", [&](Reply reply) { answer = std::move(reply); });
  }));
  dispatch.madeQueues().at(0)->runReady();
  EXPECT_EQ(answer, Reply(Bytes{1, 2, 3}));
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
