// The gate in the channel: a listener in this process with the code-signing gate and the
// real delegate and sessions, and client processes (signed, unsigned, misbehaving) on the
// other end. Every call that reaches a session is counted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "gate/code_signing_connection_gate.h"
#include "gate/signer.h"
#include "gate_harness.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/procfs_peer_probe.h"
#include "platform/linux/unix_listener.h"
#include "protocol/exported_service.h"
#include "service/listener.h"
#include "test_pki.h"

namespace tessary {
namespace {

namespace os = platform::linux_os;
using gate::Refusal;
using namespace tessary::testing;

const std::string signedClient = CHANNEL_CLIENT_SIGNED;
const std::string unsignedClient = CHANNEL_CLIENT_UNSIGNED;
const std::string otherIdentifierClient = CHANNEL_CLIENT_OTHER_IDENTIFIER;
const std::string signingDirectory = SIGNING_DIR;

struct Deliveries {
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::uint32_t> sessionUsers;
};

// Counts every call on its way into the session.
class CountingSession final : public protocol::HelperServiceProtocol {
 public:
  CountingSession(std::shared_ptr<HelperServiceProtocol> session, Deliveries& deliveries)
      : session_(std::move(session)), deliveries_(deliveries) {}
  void version(protocol::VersionReply reply) override {
    ++deliveries_.calls;
    session_->version(std::move(reply));
  }
  void collect(std::string name, protocol::CollectReply reply) override {
    ++deliveries_.calls;
    session_->collect(std::move(name), std::move(reply));
  }
  void uninstall(protocol::UninstallReply reply) override {
    ++deliveries_.calls;
    session_->uninstall(std::move(reply));
  }

 private:
  std::shared_ptr<HelperServiceProtocol> session_;
  Deliveries& deliveries_;
};

class CountingConnection final : public platform::Connection {
 public:
  CountingConnection(platform::Connection& inner, Deliveries& deliveries) : inner_(inner), deliveries_(deliveries) {}
  void setCodeSigningRequirement(std::string requirement) override { inner_.setCodeSigningRequirement(requirement); }
  std::uint32_t effectiveUserIdentifier() const override { return inner_.effectiveUserIdentifier(); }
  std::vector<std::uint32_t> peerGroups() const override { return inner_.peerGroups(); }
  void setMessageHandler(std::shared_ptr<platform::MessageHandler> handler) override {
    auto* exported = dynamic_cast<protocol::ExportedService*>(handler.get());
    if (auto* session = exported ? dynamic_cast<service::ClientSession*>(exported->object().get()) : nullptr) {
      std::lock_guard<std::mutex> guard(deliveries_.mutex);
      deliveries_.sessionUsers.push_back(session->userID());
    }
    if (!exported) return inner_.setMessageHandler(std::move(handler));
    inner_.setMessageHandler(std::make_shared<protocol::ExportedService>(
        exported->interface(), std::make_shared<CountingSession>(exported->object(), deliveries_)));
  }
  void resume() override { inner_.resume(); }

 private:
  platform::Connection& inner_;
  Deliveries& deliveries_;
};

// The real delegate, seen through a connection that counts.
class CountingDelegate final : public platform::ListenerDelegate {
 public:
  CountingDelegate(service::Listener& inner, Deliveries& deliveries) : inner_(inner), deliveries_(deliveries) {}
  bool shouldAcceptNewConnection(platform::ServiceListener& listener, platform::Connection& connection) override {
    CountingConnection counting(connection, deliveries_);
    return inner_.shouldAcceptNewConnection(listener, counting);
  }

 private:
  service::Listener& inner_;
  Deliveries& deliveries_;
};

class CountersMeasurement final : public service::SharedMeasurement {
 public:
  std::unique_ptr<Run> run(std::span<const std::uint32_t>) override { return std::make_unique<FixedRun>(); }

 private:
  struct FixedRun final : Run {
    Reply replyFor(std::uint32_t) override { return Bytes{1, 2, 3}; }
  };
};

SpawnOptions asNobody(std::vector<std::string> prefix = {}, int fd3 = -1) {
  SpawnOptions options;
  options.asNobody = true;
  options.prefix = std::move(prefix);
  options.fd3 = fd3;
  return options;
}

class GateChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs clients as nobody and makes root-owned files: needs root";
    auto settings = gate::buildGateSettings();
    settings.refusals = &refusals;
    settings.admissionDeadline = std::chrono::milliseconds(700);
    gate = gate::makeCodeSigningConnectionGate(settings, platform::linux_os::makeProcfsPeerProbe());
    collectQueue = std::make_unique<service::CollectQueue>(*dispatch);
    context = std::make_unique<service::SessionContext>(service::SessionContext{*collectQueue, table});
    listenerDelegate = std::make_unique<service::Listener>(
        *context, protocol::HelperService::codeSigningRequirement(protocol::HelperService::clientIdentifier(),
                                                                  protocol::HelperService::team));
    countingDelegate = std::make_unique<CountingDelegate>(*listenerDelegate, deliveries);
    auto created = os::makeUnixListener(scratch.file("service"), *gate);
    ASSERT_TRUE(created) << created.error().description;
    listener = std::move(created).value();
    listener->setDelegate(countingDelegate.get());
    // Connections wait in the backlog until a test resumes the listener.
  }
  void TearDown() override {
    if (!listener) return;
    // The channel goes first, so that no channel thread hands work to a queue being torn
    // down (its threads, which made the queue's lanes on first use, are joined there); the
    // queue then runs what it still holds.
    listener.reset();
    collectQueue.reset();
  }
  std::vector<std::string> run(const std::string& program, const std::string& mode,
                               std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{program, scratch.file("service"), mode};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  static std::vector<std::string> linesOf(ClientProcess& client) {
    std::vector<std::string> lines;
    for (std::string line = client.readLine(); !line.empty(); line = client.readLine()) lines.push_back(line);
    return lines;
  }

  ScratchDirectory scratch;
  gate::RefusalCounts refusals;
  Deliveries deliveries;
  CountersMeasurement counters;
  service::MeasurementTable table{&counters, nullptr, nullptr};
  std::unique_ptr<platform::Dispatch> dispatch = os::makeAsioDispatch();
  std::unique_ptr<service::CollectQueue> collectQueue;
  std::unique_ptr<service::SessionContext> context;
  std::unique_ptr<service::Listener> listenerDelegate;
  std::unique_ptr<CountingDelegate> countingDelegate;
  std::unique_ptr<platform::ConnectionGate> gate;
  std::unique_ptr<platform::ServiceListener> listener;
};

TEST_F(GateChannelTest, SignedClientGetsThroughAndItsSessionHoldsItsUser) {
  listener->resume();
  ClientProcess client(run(signedClient, "library"), asNobody());
  EXPECT_EQ(linesOf(client), (std::vector<std::string>{"version 7", "counters 3 bytes"}));
  EXPECT_EQ(client.finish(), 0);
  EXPECT_EQ(deliveries.calls.load(), 2);
  std::lock_guard<std::mutex> guard(deliveries.mutex);
  EXPECT_EQ(deliveries.sessionUsers, std::vector<std::uint32_t>{nobodyUid});
  EXPECT_EQ(refusals.total(), 0u);
}

TEST_F(GateChannelTest, PeersThatFailAdmissionGetNoMessageDelivered) {
  listener->resume();
  TestIdentity anchor{readFileText(signingDirectory + "/anchor.key"), readFileText(signingDirectory + "/anchor.pem")};
  auto otherTeam = gate::signCode(readFileBytes(unsignedClient), protocol::HelperService::clientIdentifier(),
                                  makeCertificate(anchor, {{"OTHERTEAM0"}}).signing(), "");
  ASSERT_TRUE(otherTeam) << (otherTeam ? "" : otherTeam.error().description);
  writeFileBytes(scratch.file("other-team"), otherTeam.value());
  const auto tampered = withNoteByteFlipped(readFileBytes(signedClient));
  writeFileBytes(scratch.file("tampered"), tampered);
  const std::string own = scratch.file("nobody");
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), nobodyUid, nobodyUid), 0);
  ClientProcess copier({"/bin/cp", signedClient, own + "/client"}, asNobody());
  ASSERT_EQ(copier.finish(), 0);

  struct Case {
    std::string name, program;
    std::vector<std::string> prefix;
    Refusal reason;
  };
  const std::vector<Case> cases = {
      {"unsigned", unsignedClient, {}, Refusal::noTrailer},
      {"other identifier", otherIdentifierClient, {}, Refusal::identifierMismatch},
      {"other team", scratch.file("other-team"), {}, Refusal::teamMismatch},
      {"tampered copy", scratch.file("tampered"), {}, Refusal::codeDigestMismatch},
      {"signed copy in a user-writable place", own + "/client", {}, Refusal::executableNotRootOwned},
      {"child user namespace", signedClient, {"/usr/bin/unshare", "-U"}, Refusal::foreignUserNamespace},
  };
  for (const auto& c : cases) {
    ClientProcess client(run(c.program, "library"), asNobody(c.prefix));
    EXPECT_EQ(linesOf(client), std::vector<std::string>{"error not admitted by the service"}) << c.name;
    EXPECT_EQ(client.finish(), 1) << c.name;
    EXPECT_EQ(refusals.count(c.reason), 1u) << c.name;
  }
  EXPECT_EQ(deliveries.calls.load(), 0);
}

TEST_F(GateChannelTest, AQueuedRequestBeforeExecIntoTheSignedClientIsNotDelivered) {
  // The checks run only once the exec is done, so they see the signed file; the handshake
  // is what keeps the queued call out.
  ClientProcess client(run(unsignedClient, "queue-exec", {signedClient}), asNobody());
  ASSERT_EQ(client.readLine(), "answering");
  listener->resume();
  // The daemon closes on the queued call, with or without the challenge still unread.
  const auto lines = linesOf(client);
  EXPECT_TRUE(lines == std::vector<std::string>{"closed"} || lines == std::vector<std::string>{"no challenge"})
      << ::testing::PrintToString(lines);
  EXPECT_EQ(refusals.total(), 0u);
  EXPECT_EQ(deliveries.calls.load(), 0);
}

TEST_F(GateChannelTest, APeerThatExitsAtOnceGetsNothingDelivered) {
  listener->resume();
  ClientProcess client(run(signedClient, "exit"), asNobody());
  EXPECT_EQ(client.finish(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(deliveries.calls.load(), 0);
}

TEST_F(GateChannelTest, AfterTheHandshakeOnlyTheAdmittedImageIsHeard) {
  listener->resume();
  struct Case {
    std::string name, mode;
    std::vector<std::string> extra;
    bool receiver;
    std::vector<std::string> expected;
    Refusal reason;
  };
  const std::vector<Case> cases = {
      {"exec into an unsigned binary",
       "handshake-exec",
       {unsignedClient},
       false,
       {"version 7", "closed"},
       Refusal::executableChanged},
      {"forked child", "handshake-fork", {}, false, {"version 7", "child closed"}, Refusal::foreignSender},
      {"socket passed to an unsigned process",
       "handshake-pass",
       {},
       true,
       {"version 7", "passed"},
       Refusal::foreignSender},
  };
  int expectedCalls = 0;
  for (const auto& c : cases) {
    int pair[2] = {-1, -1};
    std::optional<ClientProcess> receiver;
    if (c.receiver) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      receiver.emplace(run(unsignedClient, "receive-call"), asNobody({}, pair[1]));
    }
    const auto refusedBefore = refusals.count(c.reason);
    ClientProcess client(run(signedClient, c.mode, c.extra), asNobody({}, pair[0]));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < c.expected.size(); ++i) lines.push_back(client.readLine());
    EXPECT_EQ(lines, c.expected) << c.name;
    if (receiver) {
      EXPECT_EQ(receiver->readLine(), "receiver closed") << c.name;
    }
    ++expectedCalls;  // the admitted process's own first call
    client.finish();
    EXPECT_EQ(refusals.count(c.reason) - refusedBefore, 1u) << c.name;
    for (int fd : pair) {
      if (fd >= 0) ::close(fd);
    }
  }
  EXPECT_EQ(deliveries.calls.load(), expectedCalls);
}

TEST_F(GateChannelTest, AClientThatNeverAnswersIsClosedWithoutHoldingOthersUp) {
  listener->resume();
  ClientProcess silent(run(signedClient, "silent"), asNobody());
  ASSERT_EQ(silent.readLine(), "ready");
  ASSERT_EQ(silent.readLine(), "challenged");
  // While it hangs, another client gets through.
  ClientProcess client(run(signedClient, "library"), asNobody());
  EXPECT_EQ(linesOf(client), (std::vector<std::string>{"version 7", "counters 3 bytes"}));
  EXPECT_EQ(silent.readLine(3000), "closed");
  EXPECT_EQ(deliveries.calls.load(), 2);
}

}  // namespace
}  // namespace tessary
