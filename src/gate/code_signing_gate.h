#pragma once
// The connection gate's decisions, independent of the channel that asks for them: admit a
// peer on a connected socket against a requirement text, and check each later message.
//
// Admission, in order: the peer checks of PeerProcess (against the facts a PeerProbe
// reports); the executable's signature verified
// (or its cached verdict, by file version); the requirement parsed and evaluated against it.
// An admitted peer gets a fresh random challenge that its first message must echo (the
// channel compares it), so nothing written before the checks ran is ever delivered.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "gate/code_signature.h"
#include "gate/peer_process.h"
#include "gate/refusal_counts.h"
#include "gate/verdict_cache.h"
#include "platform/peer_probe.h"

namespace tessary::gate {

struct CodeSigningGateSettings {
  std::string anchorPem;  // the build's anchor unless a test sets another
  PeerCheckSettings peer;
  std::size_t cacheCapacity = 64;
  std::chrono::milliseconds admissionDeadline{5000};
  RefusalCounts* refusals = nullptr;  // tests only
};

// The build's anchor. The client group's gid is the composition root's to look up and set.
CodeSigningGateSettings buildGateSettings();

inline constexpr std::size_t challengeSize = 32;

class CodeSigningGate {
 public:
  // Nothing when the anchor is not exactly one certificate. The probe reports the facts
  // about each peer; the gate decides.
  static std::unique_ptr<CodeSigningGate> make(CodeSigningGateSettings settings,
                                               std::shared_ptr<platform::PeerProbe> probe);

  struct Admitted {
    std::shared_ptr<const PeerProcess> peer;
    VerifiedSignature signature;
    Bytes challenge;
  };
  // Blocking; thread-safe.
  Result<Admitted, Refusal> admit(int socketFd, std::string_view requirement);

  // Every pid the kernel attached to the bytes of one message must be the admitted process,
  // still running the verified file. No pid at all is refused too.
  Result<void, Refusal> checkMessage(const PeerProcess& peer, std::span<const std::int32_t> senderPids);

  // Counts one refusal where a test asked for counts.
  void refused(Refusal refusal) {
    if (settings_.refusals) settings_.refusals->add(refusal);
  }

  const CodeSigningGateSettings& settings() const { return settings_; }
  // Signature verifications that were not answered from the cache.
  std::uint64_t verifications() const { return verifications_.load(); }

 private:
  CodeSigningGate(CodeSigningGateSettings settings, std::shared_ptr<platform::PeerProbe> probe, TrustAnchor anchor)
      : settings_(std::move(settings)),
        probe_(std::move(probe)),
        anchor_(std::move(anchor)),
        cache_(settings_.cacheCapacity) {}
  SignatureVerdict verdictFor(const PeerProcess& peer);

  CodeSigningGateSettings settings_;
  const std::shared_ptr<platform::PeerProbe> probe_;
  TrustAnchor anchor_;
  VerdictCache cache_;
  std::atomic<std::uint64_t> verifications_{0};
  std::mutex verifyMutex_;  // held for each verification
};

}  // namespace tessary::gate
