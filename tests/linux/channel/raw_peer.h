#pragma once
// A hand-driven peer for the channel tests: it speaks the wire format byte by byte, so a
// test can send what the client library never would.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/little_endian.h"
#include "protocol/wire_format.h"

namespace tessary::testing {

class RawPeer {
 public:
  explicit RawPeer(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawPeer() { closeNow(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool sendBytes(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // The next frame's payload, or nothing on close or after `timeout`.
  std::optional<Bytes> readFrame(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Bytes prefix;
    if (!readExactly(protocol::lengthPrefix, prefix, timeout)) return std::nullopt;
    const std::size_t length = protocol::scanFrame(prefix, protocol::maxReplyPayload).payloadSize;
    Bytes payload;
    if (!readExactly(length, payload, timeout)) return std::nullopt;
    return payload;
  }

  std::optional<protocol::ReplyFrame> readReply(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const std::optional<Bytes> payload = readFrame(timeout);
    if (!payload) return std::nullopt;
    return protocol::decodeReply(*payload);
  }

  // Reads the challenge and echoes it; false when none came.
  bool handshake() {
    const std::optional<protocol::ReplyFrame> frame = readReply();
    const auto* challenge = frame ? std::get_if<protocol::Challenge>(&frame->body) : nullptr;
    return challenge != nullptr && sendBytes(protocol::encodeChallengeEcho(challenge->challenge));
  }

  // True when the other end closed (end of stream or reset) within `timeout`, replies
  // still in the way being read and dropped.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      std::uint8_t sink[4096];
      const ssize_t count = recv(fd_, sink, sizeof sink, 0);
      if (count <= 0) return true;
    }
  }

 private:
  bool readExactly(std::size_t count, Bytes& out, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    out.resize(count);
    std::size_t done = 0;
    while (done < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = recv(fd_, out.data() + done, count - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Open descriptors of a process (this one by default).
inline std::size_t openDescriptors(const std::string& pid = "self") {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) ++count;
  return count;
}

// The process's open sockets, connections and listeners alike.
inline std::size_t openSockets(const std::string& pid = "self") {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd")) {
    std::error_code error;
    count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:") ? 1 : 0;
  }
  return count;
}

// Waits until `condition` holds, for at most `timeout`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A frame with an arbitrary payload, for malformed input.
inline Bytes frameOf(const Bytes& payload) {
  Bytes frame;
  appendLittleEndian<std::uint32_t>(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace tessary::testing
