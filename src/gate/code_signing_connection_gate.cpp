/*
 * Fits a CodeSigningGate to the platform's ConnectionGate interface. admit runs it for a new
 * connection and turns the outcome into an Admission; the AdmittedPeerCheck stored there then asks
 * the same gate about the senders of each frame it is given. Each refusal returns a
 * value-initialised Admission.
 */
#include "gate/code_signing_connection_gate.h"

#include <vector>

namespace tessary::gate {
namespace {

class AdmittedPeerCheck final : public platform::FrameCheck {
 public:
  AdmittedPeerCheck(CodeSigningGate& gate, std::shared_ptr<const PeerProcess> peer)
      : gate_(gate), peer_(std::move(peer)) {}

  // Judges the senders against the peer pinned at admission and ignores the frame's bytes. pids_
  // is a member so that its capacity is reused; clearing it keeps an earlier frame's senders out.
  bool check(std::span<const platform::PeerCredentials> senders, std::span<const std::uint8_t>) override {
    pids_.clear();
    for (const auto& sender : senders) pids_.push_back(sender.pid);
    return gate_.checkMessage(*peer_, pids_).ok();
  }

 private:
  // A plain reference: the connection gate owns the CodeSigningGate and must outlive the frame
  // checks it hands out.
  CodeSigningGate& gate_;
  std::shared_ptr<const PeerProcess> peer_;
  std::vector<std::int32_t> pids_;  // one channel thread at a time per connection
};

class CodeSigningConnectionGate final : public platform::ConnectionGate {
 public:
  explicit CodeSigningConnectionGate(std::unique_ptr<CodeSigningGate> gate, std::chrono::milliseconds deadline)
      : gate_(std::move(gate)), deadline_(deadline) {}

  platform::Admission admit(const platform::AdmissionRequest& request) override {
    // Without a gate, every connection is refused.
    if (!gate_) return {};
    auto outcome = gate_->admit(request.socket, request.requirement);
    if (!outcome) return {};
    CodeSigningGate::Admitted& admitted = outcome.value();
    // The channel read SO_PEERCRED at accept and gives its uid to the session; it must be
    // the process the gate pinned.
    if (admitted.peer->pid() != request.peer.pid || admitted.peer->userID() != request.peer.userID) {
      gate_->refused(Refusal::noPeerCredentials);
      return {};
    }
    platform::Admission admission;
    admission.admitted = true;
    admission.challenge = std::move(admitted.challenge);
    // Moves the peer away, so the comparison of pid and uid has to come before.
    admission.frameCheck = std::make_shared<AdmittedPeerCheck>(*gate_, std::move(admitted.peer));
    return admission;
  }

  std::chrono::milliseconds admissionDeadline() const override { return deadline_; }

 private:
  std::unique_ptr<CodeSigningGate> gate_;
  const std::chrono::milliseconds deadline_;
};

}  // namespace

std::unique_ptr<platform::ConnectionGate> makeCodeSigningConnectionGate(CodeSigningGateSettings settings,
                                                                        std::shared_ptr<platform::PeerProbe> probe) {
  // Copied out first, because settings is moved from in the same call that needs the deadline.
  const auto deadline = settings.admissionDeadline;
  return std::make_unique<CodeSigningConnectionGate>(CodeSigningGate::make(std::move(settings), std::move(probe)),
                                                     deadline);
}

}  // namespace tessary::gate
