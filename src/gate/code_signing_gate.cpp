#include "gate/code_signing_gate.h"

#include "gate/gate_settings.h"
#include "gate/requirement.h"

namespace tessary::gate {

CodeSigningGateSettings buildGateSettings() {
  CodeSigningGateSettings settings;
  settings.anchorPem = std::string(buildTrustAnchorPem());
  return settings;
}

std::unique_ptr<CodeSigningGate> CodeSigningGate::make(CodeSigningGateSettings settings,
                                                       std::shared_ptr<platform::PeerProbe> probe) {
  auto anchor = TrustAnchor::fromPem(settings.anchorPem);
  if (!anchor || !probe) return nullptr;
  return std::unique_ptr<CodeSigningGate>(
      new CodeSigningGate(std::move(settings), std::move(probe), std::move(*anchor)));
}

SignatureVerdict CodeSigningGate::verdictFor(const PeerProcess& peer) {
  const auto& version = peer.executableVersion();
  if (auto cached = cache_.find(version)) return *cached;
  // One verification at a time: they are rare (the cache answers the rest), a burst of new
  // peers of one file then verifies it once, and the anchor's OpenSSL objects, which cache
  // parsed fields on first use, are never touched by two threads at once.
  std::lock_guard<std::mutex> verifying(verifyMutex_);
  if (auto cached = cache_.find(version)) return *cached;
  verifications_.fetch_add(1);
  auto source = peer.executableBytes();
  auto verdict = verifyCodeSignature(*source, anchor_);
  cache_.store(version, verdict);
  return verdict;
}

Result<CodeSigningGate::Admitted, Refusal> CodeSigningGate::admit(int socketFd, std::string_view requirementText) {
  auto refuse = [this](Refusal refusal) -> Result<Admitted, Refusal> {
    refused(refusal);
    return refusal;
  };
  // A requirement that does not parse refuses before anything is read from the peer.
  auto requirement = parseRequirement(requirementText);
  if (!requirement) return refuse(Refusal::requirementMalformed);

  auto opened = PeerProcess::open(*probe_, socketFd, settings_.peer);
  if (!opened) return refuse(opened.error());
  std::shared_ptr<const PeerProcess> peer = std::move(opened).value();

  const SignatureVerdict verdict = verdictFor(*peer);
  if (!verdict) return refuse(verdict.error());
  if (auto satisfied = evaluateRequirement(*requirement, verdict.value()); !satisfied) return refuse(satisfied.error());
  // The process may have exec'd another file while its old one was verified.
  if (auto running = peer->checkMessage(peer->pid()); !running) return refuse(running.error());

  Admitted admitted{peer, verdict.value(), Bytes(challengeSize)};
  if (!probe_->randomBytes(admitted.challenge)) return refuse(Refusal::noChallenge);
  return admitted;
}

Result<void, Refusal> CodeSigningGate::checkMessage(const PeerProcess& peer, std::span<const std::int32_t> senderPids) {
  const auto check = [&]() -> Result<void, Refusal> {
    if (senderPids.empty()) return Refusal::foreignSender;
    for (auto pid : senderPids) {
      if (auto sent = peer.checkMessage(pid); !sent) return sent;
    }
    return {};
  };
  auto checked = check();
  if (!checked) refused(checked.error());
  return checked;
}

}  // namespace tessary::gate
