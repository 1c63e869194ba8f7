#include "raw_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/helper_client.h"

namespace tessary::e2e {
namespace {

using Clock = std::chrono::steady_clock;

int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::optional<RawConnection> RawConnection::connect() {
  const std::string path = client::defaultSocketPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return RawConnection(fd);
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::handshake(std::chrono::milliseconds limit) {
  const std::optional<protocol::ReplyFrame> frame = readReply(limit);
  const auto* challenge = frame ? std::get_if<protocol::Challenge>(&frame->body) : nullptr;
  return challenge != nullptr && sendAll(protocol::encodeChallengeEcho(challenge->challenge), limit);
}

std::optional<std::size_t> RawConnection::sendSome(const Bytes& bytes, std::size_t offset) {
  while (offset < bytes.size()) {
    const ssize_t sent = ::send(fd_, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return offset;
      return std::nullopt;
    }
    offset += static_cast<std::size_t>(sent);
  }
  return offset;
}

bool RawConnection::sendAll(const Bytes& bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t offset = 0;
  for (;;) {
    const std::optional<std::size_t> reached = sendSome(bytes, offset);
    if (!reached) return false;
    offset = *reached;
    if (offset == bytes.size()) return true;
    pollfd waiting{fd_, POLLOUT, 0};
    if (::poll(&waiting, 1, millisecondsUntil(deadline)) <= 0 && Clock::now() >= deadline) return false;
  }
}

std::optional<protocol::ReplyFrame> RawConnection::readReply(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const protocol::FrameScan scan = protocol::scanFrame(received_, protocol::maxReplyPayload);
    if (scan.status == protocol::FrameStatus::tooLong) return fail("unreadable frame");
    if (scan.status == protocol::FrameStatus::complete) {
      const std::size_t whole = protocol::lengthPrefix + scan.payloadSize;
      std::optional<protocol::ReplyFrame> reply =
          protocol::decodeReply(std::span(received_).subspan(protocol::lengthPrefix, scan.payloadSize));
      received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(whole));
      return reply ? reply : fail("unreadable frame");
    }
    std::uint8_t chunk[64 * 1024];
    const ssize_t count = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (count > 0) {
      received_.insert(received_.end(), chunk, chunk + count);
      continue;
    }
    if (count == 0) return fail("end of stream");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(std::strerror(errno));
    if (Clock::now() >= deadline) return fail("time-out");
    pollfd waiting{fd_, POLLIN, 0};
    ::poll(&waiting, 1, millisecondsUntil(deadline));
  }
}

std::nullopt_t RawConnection::fail(std::string why) {
  lastFailure_ = std::move(why);
  return std::nullopt;
}

bool RawConnection::peerClosed(std::chrono::milliseconds limit) {
  pollfd waiting{fd_, POLLRDHUP, 0};
  return ::poll(&waiting, 1, static_cast<int>(limit.count())) > 0 && (waiting.revents & (POLLRDHUP | POLLHUP)) != 0;
}

}  // namespace tessary::e2e
