// The admission order against a scripted peer: each check failing in turn gives its own
// refusal, and no fact after it is asked for.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gate/code_signing_gate.h"
#include "gate/signer.h"
#include "gate_outcome.h"
#include "platform/fake/fake_peer_probe.h"
#include "test_pki.h"

namespace tessary::gate {
namespace {

using platform::PeerFault;
using platform::fake::FakePeer;
using platform::fake::FakePeerProbe;
using testing::outcomeText;

constexpr std::string_view identifier = "com.tessary.app";
// The organizational unit must equal the one the leaf in Pki is made with, or no signed peer would
// be admitted. The Apple anchor clause is met here by a chain to the test root, which Gate passes
// as anchorPem.
const std::string requirement = std::string("identifier \"") + std::string(identifier) +
                                "\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"";

// The order of the members matters: root is initialized first because leaf is issued from it.
struct Pki {
  testing::TestIdentity root = testing::makeRoot("Admission Test Root");
  testing::TestIdentity leaf = testing::makeCertificate(root, {{"K3XV8R1TQ9"}});
};
// Built on first use and then shared, so the signatures and the gate's anchor come from the same
// root. A second Pki would have another root, and its signatures would not verify.
const Pki& pki() {
  static const Pki instance;
  return instance;
}

Bytes signedCode(std::string_view id = identifier) {
  // The filler is the same 2048 bytes the "unsigned" case uses bare, so the signature is the only
  // difference between the two.
  auto bytes = signCode(Bytes(2048, 0x5A), id, pki().leaf.signing(), "");
  // ASSERT cannot be used in a function that returns a value, so a failed signing is recorded here
  // and empty bytes are returned.
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().description);
  return bytes ? bytes.value() : Bytes{};
}

// The facts a successful admission asks for, in order.
const std::vector<std::string> fullOrder = {"pin",   "namespace", "status", "open executable",
                                            "bytes", "running",   "random"};

// Gives the facts up to and including `last`: "status" gives pin, namespace, status. A name that
// is not in fullOrder gives the whole list, so a misspelled one would show up as a mismatch.
std::vector<std::string> upTo(const std::string& last) {
  std::vector<std::string> prefix;
  for (const auto& fact : fullOrder) {
    prefix.push_back(fact);
    if (fact == last) break;
  }
  return prefix;
}

// The probe is shared with the gate, so a test can read what was asked and change the peer after
// the gate is made.
struct Gate {
  explicit Gate(FakePeer peer) : probe(std::make_shared<FakePeerProbe>(std::move(peer))) {
    CodeSigningGateSettings settings;
    settings.anchorPem = pki().root.certificatePem;
    gate = CodeSigningGate::make(settings, probe);
  }
  std::shared_ptr<FakePeerProbe> probe;
  std::unique_ptr<CodeSigningGate> gate;
};

FakePeer signedPeer() {
  FakePeer peer;
  peer.executableBytes = signedCode();
  return peer;
}

TEST(AdmissionOrder, SignedPeerIsAdmittedAfterEveryCheck) {
  Gate g(signedPeer());
  ASSERT_TRUE(g.gate);
  auto outcome = g.gate->admit(3, requirement);
  ASSERT_EQ(outcomeText(outcome), "passed");
  const CodeSigningGate::Admitted& admitted = outcome.value();
  // signedPeer sets only the executable's bytes, so this pid and the user id below are the
  // FakePeer's defaults.
  EXPECT_EQ(admitted.peer->pid(), 4242);
  EXPECT_EQ(admitted.peer->userID(), 1000u);
  EXPECT_EQ(admitted.signature.identifier, identifier);
  EXPECT_EQ(admitted.challenge.size(), challengeSize);
  EXPECT_EQ(g.probe->asked(), fullOrder);

  // The same file version again is answered from the cache: its bytes are not read.
  g.probe->forget();
  EXPECT_EQ(outcomeText(g.gate->admit(3, requirement)), "passed");
  // Only "bytes" drops out. The file is still opened and the running version still asked for, so a
  // cached verdict does not skip the checks on the process itself.
  EXPECT_EQ(g.probe->asked(),
            (std::vector<std::string>{"pin", "namespace", "status", "open executable", "running", "random"}));
  // Still one after two admissions: the cached answer does not count as a verification.
  EXPECT_EQ(g.gate->verifications(), 1u);
}

TEST(AdmissionOrder, EachFailingCheckRefusesForItsReasonAndStopsTheLaterOnes) {
  using Change = std::function<void(FakePeer&)>;
  // Turns an edit of the executable's facts into a change of the peer. The edit works on a copy of
  // the passing facts, so everything it does not touch still passes and the refusal can only come
  // from the edited fact.
  auto executable = [](std::function<void(platform::ExecutableFacts&)> edit) -> Change {
    // Captured by value, because the returned function is called long after this parameter is
    // gone.
    return [edit](FakePeer& peer) {
      auto facts = peer.executable.value();
      edit(facts);
      peer.executable = facts;
    };
  };
  struct Case {
    std::string name;
    Change change;
    Refusal reason;
    std::string lastAsked;
  };
  // The cases follow fullOrder. Mode 0775 has the group's write bit and 0757 that of others;
  // either one is enough to refuse.
  const std::vector<Case> cases = {
      {"no credentials", [](FakePeer& p) { p.pinFault = PeerFault::noCredentials; }, Refusal::noPeerCredentials, "pin"},
      {"no pidfd", [](FakePeer& p) { p.pinFault = PeerFault::noPidfd; }, Refusal::noPeerPidfd, "pin"},
      {"gone before the pin", [](FakePeer& p) { p.pinFault = PeerFault::exited; }, Refusal::peerExited, "pin"},
      {"other user namespace", [](FakePeer& p) { p.sameUserNamespace = false; }, Refusal::foreignUserNamespace,
       "namespace"},
      {"gone at the namespace", [](FakePeer& p) { p.sameUserNamespace = PeerFault::exited; }, Refusal::peerExited,
       "namespace"},
      {"traced",
       [](FakePeer& p) {
         p.status = platform::ProcessStatus{77, {}};
       },
       Refusal::traced, "status"},
      {"gone at the status", [](FakePeer& p) { p.status = PeerFault::exited; }, Refusal::peerExited, "status"},
      {"executable unopenable", [](FakePeer& p) { p.executable = PeerFault::unopenable; },
       Refusal::executableUnopenable, "open executable"},
      {"not a regular file", executable([](auto& f) { f.regular = false; }), Refusal::executableNotRegular,
       "open executable"},
      {"owned by a user", executable([](auto& f) { f.ownerID = 1000; }), Refusal::executableNotRootOwned,
       "open executable"},
      {"group-writable", executable([](auto& f) { f.mode = 0775; }), Refusal::executableWritable, "open executable"},
      {"other-writable", executable([](auto& f) { f.mode = 0757; }), Refusal::executableWritable, "open executable"},
      {"on FUSE", executable([](auto& f) { f.filesystemType = 0x65735546; }), Refusal::filesystemNotAllowed,
       "open executable"},
      {"on overlayfs", executable([](auto& f) { f.filesystemType = 0x794C7630; }), Refusal::filesystemNotAllowed,
       "open executable"},
      {"unsigned", [](FakePeer& p) { p.executableBytes = Bytes(2048, 0x5A); }, Refusal::noTrailer, "bytes"},
      {"other identifier", [](FakePeer& p) { p.executableBytes = signedCode("com.other.app"); },
       Refusal::identifierMismatch, "bytes"},
      {"exec'd while verified",
       [](FakePeer& p) {
         // Differs from the version of the file that was opened, so the verified bytes are no
         // longer known to be those being run.
         p.running = platform::FileVersion{9, 9, 9};
       },
       Refusal::executableChanged, "running"},
      {"gone after the verification", [](FakePeer& p) { p.running = PeerFault::exited; }, Refusal::peerExited,
       "running"},
      {"no randomness", [](FakePeer& p) { p.randomWorks = false; }, Refusal::noChallenge, "random"},
  };
  for (const auto& c : cases) {
    // A fresh peer and gate for each case: with a shared gate, a cached verification could remove
    // "bytes" from the facts asked for.
    FakePeer peer = signedPeer();
    c.change(peer);
    Gate g(peer);
    ASSERT_TRUE(g.gate);
    EXPECT_EQ(outcomeText(g.gate->admit(3, requirement)), outcomeText(c.reason)) << c.name;
    // Shows that the gate stopped: for "traced" the list must end at status, with the executable
    // never opened.
    EXPECT_EQ(g.probe->asked(), upTo(c.lastAsked)) << c.name;
  }
}

TEST(AdmissionOrder, MalformedRequirementRefusesBeforeThePeerIsLookedAt) {
  Gate g(signedPeer());
  // The text breaks off after "and". It is refused before even the pin is asked for, so the
  // requirement has to be parsed first.
  EXPECT_EQ(outcomeText(g.gate->admit(3, "identifier \"com.tessary.app\" and")),
            outcomeText(Refusal::requirementMalformed));
  EXPECT_TRUE(g.probe->asked().empty());
}

TEST(AdmissionOrder, LaterMessagesMustComeFromTheAdmittedProcessRunningTheSameFile) {
  Gate g(signedPeer());
  auto outcome = g.gate->admit(3, requirement);
  ASSERT_EQ(outcomeText(outcome), "passed");
  // Refers into outcome, which must stay alive for as long as peer is used.
  const PeerProcess& peer = *outcome.value().peer;
  const std::int32_t own = 4242, other = 4343;
  const std::vector<std::int32_t> both = {own, other};

  EXPECT_EQ(outcomeText(g.gate->checkMessage(peer, std::span(&own, 1))), "passed");
  // A message that names no sender is refused like one from a stranger, not let through for lack
  // of a mismatch.
  EXPECT_EQ(outcomeText(g.gate->checkMessage(peer, {})), outcomeText(Refusal::foreignSender));
  // One foreign pid spoils the message, even with the admitted one beside it.
  EXPECT_EQ(outcomeText(g.gate->checkMessage(peer, both)), outcomeText(Refusal::foreignSender));
  // Changed after admission: the running file is asked for again with each message, so an earlier
  // pass does not carry over.
  g.probe->peer().running = platform::FileVersion{9, 9, 9};
  EXPECT_EQ(outcomeText(g.gate->checkMessage(peer, std::span(&own, 1))), outcomeText(Refusal::executableChanged));
  g.probe->peer().running = PeerFault::exited;
  EXPECT_EQ(outcomeText(g.gate->checkMessage(peer, std::span(&own, 1))), outcomeText(Refusal::peerExited));
}

}  // namespace
}  // namespace tessary::gate
