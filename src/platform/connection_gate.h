#pragma once
// The admission seam of the Unix-socket channel. After the listener's delegate has configured
// and resumed a connection, the gate decides, off the channel's threads and within a deadline,
// whether the peer may talk to the service, and it may check every frame before delivery.
// No frame reaches the exported object before the gate has admitted the peer and the peer
// has echoed the challenge.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"

namespace tessary::platform {

// What the kernel reports about a sender: SO_PEERCRED at connect time, or SCM_CREDENTIALS
// attached to received bytes.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t userID = 0;
  std::uint32_t groupID = 0;
  bool operator==(const PeerCredentials&) const = default;
};

struct AdmissionRequest {
  // The accepted socket; open for the whole call (the gate may query it, e.g. SO_PEERPIDFD,
  // but must not read, write or close it).
  int socket = -1;
  // SO_PEERCRED, read once at accept; `userID` is the peer's effective user id.
  PeerCredentials peer;
  // The code-signing requirement text the delegate set on the connection.
  std::string requirement;
};

class FrameCheck {
 public:
  virtual ~FrameCheck() = default;
  // Runs on a channel thread for every frame from the peer, the echo included, before it
  // is decoded. `senders` holds the distinct credentials the kernel attached to the reads
  // that carried this frame's bytes (empty when the kernel attached none). False closes the
  // connection without a reply.
  virtual bool check(std::span<const PeerCredentials> senders, std::span<const std::uint8_t> payload) = 0;
};

struct Admission {
  bool admitted = false;
  // Sent to the peer as the handshake frame (at most maxChallenge bytes, platform/channel_frames.h); the peer's
  // first frame must carry the same bytes.
  Bytes challenge;
  // Null: every frame passes.
  std::shared_ptr<FrameCheck> frameCheck;
};

class ConnectionGate {
 public:
  virtual ~ConnectionGate() = default;
  // Runs on a gate thread, never on a channel thread; may block. Thread-safe: several
  // admissions run at once.
  virtual Admission admit(const AdmissionRequest& request) = 0;
  // From resume until the peer's echo has arrived; a connection that is not through by then
  // is closed.
  virtual std::chrono::milliseconds admissionDeadline() const { return std::chrono::seconds(5); }
};

// Admits every peer with an empty challenge and no frame check: the kernel's peer
// credentials are all that is relied on.
class PassThroughGate final : public ConnectionGate {
 public:
  Admission admit(const AdmissionRequest&) override { return Admission{true, {}, nullptr}; }
};

inline std::unique_ptr<ConnectionGate> makePassThroughGate() { return std::make_unique<PassThroughGate>(); }

}  // namespace tessary::platform
