#pragma once
// A stand-in for the daemon on a real Unix socket, scripted per connection: what it does after
// accepting (send the challenge or not, answer calls late or never, close) is the test's.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/wire_format.h"

namespace tessary::testing {

// One accepted connection, as the script sees it.
class ServiceEnd {
 public:
  explicit ServiceEnd(int fd) : fd_(fd) {}
  ~ServiceEnd() { ::close(fd_); }
  ServiceEnd(const ServiceEnd&) = delete;
  ServiceEnd& operator=(const ServiceEnd&) = delete;

  bool send(const Bytes& frame) {
    return ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  }

  // The next call, or nothing once the client has gone or `timeout` passed.
  std::optional<protocol::Call> readCall(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    Bytes prefix, payload;
    if (!readExactly(protocol::lengthPrefix, prefix, timeout)) return std::nullopt;
    const protocol::FrameScan scan = protocol::scanFrame(prefix, protocol::maxCallPayload);
    if (!readExactly(scan.payloadSize, payload, timeout)) return std::nullopt;
    return protocol::decodeCall(payload);
  }

  // Sends a challenge and reads its echo.
  bool handshake() {
    const Bytes challenge = {1, 2, 3, 4};
    if (!send(protocol::encodeChallenge(challenge))) return false;
    const std::optional<protocol::Call> echo = readCall();
    return echo && std::holds_alternative<protocol::ChallengeEcho>(echo->body);
  }

  // Waits until the client closes its end (or `timeout`).
  void awaitClose(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd waiting{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (poll(&waiting, 1, 50) > 0) {
        std::uint8_t sink[512];
        if (recv(fd_, sink, sizeof sink, 0) <= 0) return;
      }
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
      pollfd waiting{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t got = recv(fd_, out.data() + done, count - done, 0);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  int fd_;
};

// Listens at a fresh path; each accepted connection runs `script` on a thread of its own.
class FakeService {
 public:
  using Script = std::function<void(ServiceEnd&)>;

  explicit FakeService(Script script) : script_(std::move(script)) {
    char pattern[] = "/tmp/tessary-fake-service.XXXXXX";
    directory_ = mkdtemp(pattern);
    path_ = directory_ + "/socket";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener_, 16) == 0;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    ::close(listener_);
    std::filesystem::remove_all(directory_);
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] {
        ServiceEnd end(fd);
        script_(end);
      });
    }
  }

  Script script_;
  std::string directory_, path_;
  int listener_ = -1;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace tessary::testing
