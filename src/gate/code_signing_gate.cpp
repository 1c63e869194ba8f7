#include "gate/code_signing_gate.h"

#include <sys/random.h>

#include <cerrno>

#include "gate/requirement.h"
#include "gate/gate_settings.h"
#include "platform/linux/signature_file.h"

namespace tessary::gate {

using gate::Refusal;

CodeSigningGateSettings buildGateSettings() {
  CodeSigningGateSettings settings;
  settings.anchorPem = std::string(buildTrustAnchorPem());
  settings.peer.markerGroup = buildMarkerGroup();
  return settings;
}

std::unique_ptr<CodeSigningGate> CodeSigningGate::make(CodeSigningGateSettings settings) {
  auto anchor = gate::TrustAnchor::fromPem(settings.anchorPem);
  if (!anchor) return nullptr;
  return std::unique_ptr<CodeSigningGate>(new CodeSigningGate(std::move(settings), std::move(*anchor)));
}

gate::SignatureVerdict CodeSigningGate::verdictFor(const PeerProcess& peer) {
  const auto& version = peer.executableVersion();
  if (auto cached = cache_.find(version)) return *cached;
  verifications_.fetch_add(1);
  platform::linux_os::DescriptorByteSource source(peer.executableFd(), version.size);
  auto verdict = gate::verifyCodeSignature(source, anchor_);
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

  auto opened = PeerProcess::open(socketFd, settings_.peer);
  if (auto* refusal = std::get_if<Refusal>(&opened)) return refuse(*refusal);
  std::shared_ptr<const PeerProcess> peer = std::move(std::get<std::unique_ptr<PeerProcess>>(opened));

  auto verdict = verdictFor(*peer);
  if (verdict.refusal) return refuse(*verdict.refusal);
  if (auto refusal = gate::evaluateRequirement(*requirement, verdict.signature)) return refuse(*refusal);
  // The process may have exec'd another file while its old one was verified.
  if (auto refusal = peer->checkMessage(peer->pid())) return refuse(*refusal);

  Admitted admitted{peer, verdict.signature, Bytes(challengeSize)};
  std::size_t filled = 0;
  while (filled < admitted.challenge.size()) {
    const ssize_t got = ::getrandom(admitted.challenge.data() + filled, admitted.challenge.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return refuse(Refusal::noChallenge);
    filled += static_cast<std::size_t>(got);
  }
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
