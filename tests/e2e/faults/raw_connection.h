#pragma once
// A connection to the daemon at the level of frames, for clients that misbehave in ways the
// client library never would: flooding calls without reading a reply, vanishing at once.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "protocol/wire_format.h"

namespace tessary::e2e {

class RawConnection {
 public:
  // Connects to the installed service; the descriptor is non-blocking.
  static std::optional<RawConnection> connect();
  RawConnection(RawConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawConnection& operator=(RawConnection&&) = delete;
  ~RawConnection();

  // Reads the daemon's challenge and echoes it.
  bool handshake(std::chrono::milliseconds limit);
  // Sends as much of `bytes` from `offset` on as the socket takes now; the new offset, or
  // nothing once the connection has failed.
  std::optional<std::size_t> sendSome(const Bytes& bytes, std::size_t offset);
  // Sends all of `bytes`, waiting for room up to `limit`.
  bool sendAll(const Bytes& bytes, std::chrono::milliseconds limit);
  // The next reply frame, waiting up to `limit`; nothing on end of stream or time-out.
  std::optional<protocol::ReplyFrame> readReply(std::chrono::milliseconds limit);
  // Whether the daemon has closed its end (read side hung up), waiting up to `limit`.
  bool peerClosed(std::chrono::milliseconds limit);

  int descriptor() const { return fd_; }
  // Why the last readReply gave nothing: "end of stream", "time-out", "unreadable frame".
  const std::string& lastFailure() const { return lastFailure_; }

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  std::nullopt_t fail(std::string why);
  int fd_ = -1;
  Bytes received_;
  std::string lastFailure_;
};

}  // namespace tessary::e2e
