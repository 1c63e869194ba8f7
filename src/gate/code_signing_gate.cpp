#include "gate/code_signing_gate.h"

#include "gate/gate_settings.h"
#include "gate/requirement.h"

namespace tessary::gate {

using gate::Refusal;

CodeSigningGateSettings buildGateSettings() {
  CodeSigningGateSettings settings;
  settings.anchorPem = std::string(buildTrustAnchorPem());
  return settings;
}

std::unique_ptr<CodeSigningGate> CodeSigningGate::make(CodeSigningGateSettings settings,
                                                       std::shared_ptr<platform::PeerProbe> probe) {
  auto anchor = gate::TrustAnchor::fromPem(settings.anchorPem);
  if (!anchor || !probe) return nullptr;
  return std::unique_ptr<CodeSigningGate>(
      new CodeSigningGate(std::move(settings), std::move(probe), std::move(*anchor)));
}

gate::SignatureVerdict CodeSigningGate::verdictFor(const PeerProcess& peer) {
  const auto& version = peer.executableVersion();
  if (auto cached = cache_.find(version)) return *cached;
  // One verification at a time: they are rare (the cache answers the rest), a burst of new
  // peers of one file then verifies it once, and the anchor's OpenSSL objects, which cache
  // parsed fields on first use, are never touched by two threads at once.
  std::lock_guard<std::mutex> verifying(verifyMutex_);
  if (auto cached = cache_.find(version)) return *cached;
  verifications_.fetch_add(1);
  auto source = peer.executableBytes();
  auto verdict = gate::verifyCodeSignature(*source, anchor_);
  cache_.store(version, verdict);
  return verdict;
}

std::variant<CodeSigningGate::Admitted, Refusal> CodeSigningGate::admit(int socketFd, std::string_view requirementText) {
  auto refuse = [this](Refusal refusal) -> std::variant<Admitted, Refusal> {
    refused(refusal);
    return refusal;
  };
  // A requirement that does not parse refuses before anything is read from the peer.
  auto requirement = gate::parseRequirement(requirementText);
  if (!requirement) return refuse(Refusal::requirementMalformed);

  auto opened = PeerProcess::open(*probe_, socketFd, settings_.peer);
  if (!opened) return refuse(opened.error());
  std::shared_ptr<const PeerProcess> peer = std::move(opened).value();

  auto verdict = verdictFor(*peer);
  if (verdict.refusal) return refuse(*verdict.refusal);
  if (auto refusal = gate::evaluateRequirement(*requirement, verdict.signature)) return refuse(*refusal);
  // The process may have exec'd another file while its old one was verified.
  if (auto refusal = peer->checkMessage(peer->pid())) return refuse(*refusal);

  Admitted admitted{peer, verdict.signature, Bytes(challengeSize)};
  if (!probe_->randomBytes(admitted.challenge)) return refuse(Refusal::noChallenge);
  return admitted;
}

std::optional<Refusal> CodeSigningGate::checkMessage(const PeerProcess& peer, std::span<const std::int32_t> senderPids) {
  std::optional<Refusal> refusal;
  if (senderPids.empty()) refusal = Refusal::foreignSender;
  for (auto pid : senderPids) {
    if (refusal) break;
    refusal = peer.checkMessage(pid);
  }
  if (refusal) refused(*refusal);
  return refusal;
}

}  // namespace tessary::gate
