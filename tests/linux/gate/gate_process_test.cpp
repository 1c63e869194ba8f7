// The gate against real processes: each client connects to a socket of this test, which
// runs the gate's admission on the accepted connection and its message check on what the
// client then writes.
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "gate/code_signing_gate.h"
#include "gate/gate_settings.h"
#include "gate/signer.h"
#include "gate_harness.h"
#include "gate_outcome.h"
#include "platform/linux/procfs_peer_probe.h"
#include "test_pki.h"

namespace tessary::platform::linux_os {
namespace {

using gate::Refusal;
using namespace tessary::testing;

const std::string signedClient = GATE_CLIENT_SIGNED;
const std::string unsignedClient = GATE_CLIENT_UNSIGNED;
const std::string otherIdentifierClient = GATE_CLIENT_OTHER_IDENTIFIER;
const std::string signingDirectory = SIGNING_DIR;
const std::string requirement = std::string("identifier \"") + CLIENT_IDENTIFIER +
                                "\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"";

SpawnOptions nobody(std::vector<std::string> prefix = {}, int fd3 = -1) {
  SpawnOptions options;
  options.asNobody = true;
  options.prefix = std::move(prefix);
  options.fd3 = fd3;
  return options;
}

class GateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs clients as nobody and makes root-owned files: needs root";
  }
  GateProcessTest() : socket_(scratch_.file("gate.sock")) {
    auto settings = gate::buildGateSettings();
    settings.refusals = &refusals_;
    gate_ = gate::CodeSigningGate::make(settings, tessary::platform::linux_os::makeProcfsPeerProbe());
  }

  // Starts the client, waits until it has connected (unless it exits at once), then admits.
  Result<gate::CodeSigningGate::Admitted, Refusal> admit(ClientProcess& client, bool waitReady = true) {
    connection_ = socket_.accept();
    EXPECT_GE(connection_, 0);
    if (waitReady) {
      EXPECT_EQ(client.readLine(), "ready");
    }
    return gate_->admit(connection_, requirement);
  }
  std::vector<std::string> arguments(const std::string& program, const std::string& mode) {
    return {program, socket_.path(), mode};
  }
  // A copy of `from` signed at test time, root-owned, 0755, in the scratch directory.
  std::string signCopy(const std::string& name, const std::string& identifier, const gate::SigningIdentity& signer) {
    auto signedFile = gate::signCode(readFileBytes(unsignedClient), identifier, signer, "");
    EXPECT_TRUE(signedFile) << (signedFile ? "" : signedFile.error().description);
    writeFileBytes(scratch_.file(name), signedFile ? signedFile.value() : Bytes{});
    return scratch_.file(name);
  }
  TestIdentity developmentAnchor() {
    return {readFileText(signingDirectory + "/anchor.key"), readFileText(signingDirectory + "/anchor.pem")};
  }
  ~GateProcessTest() override {
    if (connection_ >= 0) ::close(connection_);
  }

  ScratchDirectory scratch_;
  ListeningSocket socket_;
  gate::RefusalCounts refusals_;
  std::unique_ptr<gate::CodeSigningGate> gate_;
  int connection_ = -1;
};

TEST_F(GateProcessTest, SignedClientIsAdmittedWithItsEffectiveUser) {
  ASSERT_TRUE(gate_);
  ClientProcess client(arguments(signedClient, "hold"), nobody());
  auto outcome = admit(client);
  ASSERT_EQ(outcomeText(outcome), "passed");
  const gate::CodeSigningGate::Admitted& admitted = outcome.value();
  EXPECT_EQ(admitted.peer->userID(), nobodyUid);
  EXPECT_EQ(admitted.peer->pid(), client.pid());
  EXPECT_EQ(admitted.signature.identifier, CLIENT_IDENTIFIER);
  EXPECT_EQ(admitted.challenge.size(), gate::challengeSize);
  EXPECT_EQ(refusals_.total(), 0u);
  EXPECT_EQ(client.finish(), 0);
}

TEST_F(GateProcessTest, MisSignedClientsAreRefusedForTheirReason) {
  auto anchor = developmentAnchor();
  auto otherTeam = makeCertificate(anchor, {{"OTHERTEAM0"}});
  const std::string otherTeamClient = signCopy("other-team", CLIENT_IDENTIFIER, otherTeam.signing());
  const std::string tampered = scratch_.file("tampered");
  const auto bytes = withNoteByteFlipped(readFileBytes(signedClient));
  writeFileBytes(tampered, bytes);
  const std::string groupWritable = scratch_.file("group-writable");
  copyFile(signedClient, groupWritable, 0775);

  const std::vector<std::pair<std::string, Refusal>> cases = {
      {unsignedClient, Refusal::noTrailer},         {otherIdentifierClient, Refusal::identifierMismatch},
      {otherTeamClient, Refusal::teamMismatch},     {tampered, Refusal::codeDigestMismatch},
      {groupWritable, Refusal::executableWritable},
  };
  for (const auto& [program, reason] : cases) {
    ClientProcess client(arguments(program, "hold"), nobody());
    auto outcome = admit(client);
    EXPECT_EQ(outcomeText(outcome), gate::refusalName(reason)) << program;
    EXPECT_EQ(refusals_.count(reason), 1u) << program;
    ::close(connection_);
    connection_ = -1;
  }
}

TEST_F(GateProcessTest, SignedCopyInAUserWritablePlaceIsRefused) {
  const std::string own = scratch_.file("nobody");
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(::chown(own.c_str(), nobodyUid, nobodyUid), 0);
  ClientProcess copier({"/bin/cp", signedClient, own + "/client"}, nobody());
  ASSERT_EQ(copier.finish(), 0);
  ClientProcess client(arguments(own + "/client", "hold"), nobody());
  EXPECT_EQ(outcomeText(admit(client)), gate::refusalName(Refusal::executableNotRootOwned));
}

TEST_F(GateProcessTest, PeerThatExitedBeforeTheCheckIsRefused) {
  ClientProcess client(arguments(signedClient, "exit"));
  EXPECT_EQ(client.finish(), 0);  // reaped: nothing of it is left
  EXPECT_EQ(outcomeText(admit(client, false)), gate::refusalName(Refusal::peerExited));
}

TEST_F(GateProcessTest, PeerInAChildUserNamespaceIsRefused) {
  ClientProcess client(arguments(signedClient, "hold"), nobody({"/usr/bin/unshare", "-U"}));
  EXPECT_EQ(outcomeText(admit(client)), gate::refusalName(Refusal::foreignUserNamespace));
}

TEST_F(GateProcessTest, TracedPeerIsRefused) {
  ClientProcess client(arguments(signedClient, "hold"));
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, client.pid(), nullptr, nullptr), 0);
  EXPECT_EQ(outcomeText(admit(client)), gate::refusalName(Refusal::traced));
  ::ptrace(PTRACE_DETACH, client.pid(), nullptr, nullptr);
}

// The secure configuration: a non-root peer must have connected with the client group, as the
// setgid client's own process in secure-execution mode.
TEST_F(GateProcessTest, WithTheClientGroupOnlyTheSetgidClientInSecureExecutionIsAdmitted) {
  auto settings = gate::buildGateSettings();
  settings.peer.clientGroup = testClientGroup;
  settings.refusals = &refusals_;
  gate_ = gate::CodeSigningGate::make(settings, tessary::platform::linux_os::makeProcfsPeerProbe());
  const std::string marked = scratch_.file("marked");
  copyFile(signedClient, marked, 0755);
  ASSERT_EQ(::chown(marked.c_str(), 0, testClientGroup), 0);
  ASSERT_EQ(::chmod(marked.c_str(), 02755), 0);
  const std::string unmarked = scratch_.file("unmarked");  // setgid, but to another group
  copyFile(signedClient, unmarked, 0755);
  ASSERT_EQ(::chown(unmarked.c_str(), 0, 4343), 0);
  ASSERT_EQ(::chmod(unmarked.c_str(), 02755), 0);

  SpawnOptions inTheGroup = nobody();
  inTheGroup.group = testClientGroup;  // a member runs it without changing credentials
  struct Case {
    std::string name;
    std::string program;
    SpawnOptions options;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"the setgid client", marked, nobody(), "passed"},
      {"the setgid client with LD_PRELOAD (ignored in secure mode)", marked,
       nobody({"/usr/bin/env", "LD_PRELOAD=/nonexistent.so"}), "passed"},
      {"the plain signed file", signedClient, nobody(),
       std::string(gate::refusalName(Refusal::connectedOutsideClientGroup))},
      {"setgid to another group", unmarked, nobody(),
       std::string(gate::refusalName(Refusal::connectedOutsideClientGroup))},
      {"without new privileges", marked, nobody({"/usr/bin/setpriv", "--no-new-privs"}),
       std::string(gate::refusalName(Refusal::connectedOutsideClientGroup))},
      {"run by a member of the group", marked, inTheGroup, std::string(gate::refusalName(Refusal::notSecureExecution))},
  };
  for (const auto& c : cases) {
    ClientProcess client(arguments(c.program, "hold"), c.options);
    EXPECT_EQ(outcomeText(admit(client)), c.outcome) << c.name;
    ::close(connection_);
    connection_ = -1;
  }

  // A socket connected before the exec of the setgid client carries the user's own gid.
  auto relayArguments = arguments(signedClient, "exec");
  relayArguments.push_back(marked);
  ClientProcess relay(relayArguments, nobody());
  connection_ = socket_.accept();
  ASSERT_EQ(relay.readLine(), "ready");
  relay.say("go");
  ASSERT_EQ(relay.readLine(), "sent");  // the bytes written by the setgid client after the exec
  EXPECT_EQ(outcomeText(gate_->admit(connection_, requirement)),
            gate::refusalName(Refusal::connectedOutsideClientGroup));
}

// After admission: every message is checked against the admitted process and its file.
TEST_F(GateProcessTest, MessagesFromAnotherProcessOrAnotherImageAreRefused) {
  struct Case {
    std::string name;
    std::string mode;
    std::vector<std::string> extra;
    bool withReceiver;
    Refusal reason;
  };
  const std::vector<Case> cases = {
      {"forked child on the inherited socket", "fork", {}, false, Refusal::foreignSender},
      {"socket passed to an unsigned process", "pass", {}, true, Refusal::foreignSender},
      {"exec into an unsigned binary", "exec", {unsignedClient}, false, Refusal::executableChanged},
  };
  for (const auto& c : cases) {
    int pair[2] = {-1, -1};
    std::optional<ClientProcess> receiver;
    if (c.withReceiver) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      receiver.emplace(arguments(unsignedClient, "receive"), nobody({}, pair[1]));
    }
    auto args = arguments(signedClient, c.mode);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ClientProcess client(args, nobody({}, pair[0]));
    auto outcome = admit(client);
    ASSERT_EQ(outcomeText(outcome), "passed") << c.name;
    const gate::PeerProcess& peer = *outcome.value().peer;

    client.say("go");
    EXPECT_EQ((receiver ? *receiver : client).readLine(), "sent") << c.name;
    auto received = receiveWithCredentials(connection_);
    ASSERT_EQ(received.bytes, 1u) << c.name;
    std::vector<std::int32_t> pids(received.senderPids.begin(), received.senderPids.end());
    EXPECT_EQ(outcomeText(gate_->checkMessage(peer, pids)), outcomeText(c.reason)) << c.name;
    // What the admitted process itself would send still passes, unless it changed image.
    if (c.reason == Refusal::foreignSender) {
      const std::int32_t own = client.pid();
      EXPECT_EQ(outcomeText(gate_->checkMessage(peer, std::span(&own, 1))), "passed") << c.name;
    }
    ::close(connection_);
    connection_ = -1;
    for (int fd : pair) {
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST_F(GateProcessTest, MessageWithoutCredentialsIsRefused) {
  ClientProcess client(arguments(signedClient, "hold"));
  auto outcome = admit(client);
  ASSERT_EQ(outcomeText(outcome), "passed");
  EXPECT_EQ(outcomeText(gate_->checkMessage(*outcome.value().peer, {})), outcomeText(Refusal::foreignSender));
}

TEST_F(GateProcessTest, OneFileIsVerifiedOnceAndAReplacementAgain) {
  const std::string installed = scratch_.file("client");
  copyFile(signedClient, installed);
  for (int i = 0; i < 4; ++i) {
    ClientProcess client(arguments(installed, "hold"));
    EXPECT_EQ(outcomeText(admit(client)), "passed");
    ::close(connection_);
    connection_ = -1;
  }
  EXPECT_EQ(gate_->verifications(), 1u);

  const auto bytes = withNoteByteFlipped(readFileBytes(signedClient));
  writeFileBytes(installed + ".new", bytes);
  ASSERT_EQ(::rename((installed + ".new").c_str(), installed.c_str()), 0);
  ClientProcess client(arguments(installed, "hold"));
  EXPECT_EQ(outcomeText(admit(client)), gate::refusalName(Refusal::codeDigestMismatch));
  EXPECT_EQ(gate_->verifications(), 2u);
}

}  // namespace
}  // namespace tessary::platform::linux_os
