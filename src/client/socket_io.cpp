#include "client/socket_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "protocol/wire_format.h"

namespace tessary::client {
namespace {

// Milliseconds left, rounded up so that a wait never ends just before its deadline.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000));
}

}  // namespace

Wait waitFor(int fd, short events, Clock::time_point deadline, int wakeFd) {
  for (;;) {
    pollfd waiting[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(waiting, wakeFd >= 0 ? 2 : 1, millisecondsUntil(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (ready == 0) {
      if (Clock::now() < deadline) continue;
      return Wait::timedOut;
    }
    // An error or hang-up on the socket is for the next read or send to report.
    if (waiting[0].revents != 0) return Wait::ready;
    eventfd_t count = 0;
    eventfd_read(wakeFd, &count);
    return Wait::woken;
  }
}

Result<void, SendFailure> sendBefore(int fd, std::span<const std::uint8_t> frame, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t count = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count >= 0) {
      sent += static_cast<std::size_t>(count);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SendFailure{false, sent};
    const Wait wait = waitFor(fd, POLLOUT, deadline);
    if (wait == Wait::timedOut) return SendFailure{true, sent};
    if (wait == Wait::failed) return SendFailure{false, sent};
  }
  return {};
}

Result<system::UniqueFd, Error> connectBefore(const std::string& path, Clock::time_point deadline,
                                              std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  if (path.empty()) return noServiceAt("an empty path", ENOENT);
  if (path.size() >= sizeof address.sun_path) return noServiceAt(path, ENAMETOOLONG);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // Blocking for the connect itself, bounded by the deadline through SO_SNDTIMEO: a listener
  // with a full queue then keeps us in the kernel's queue of waiting connectors, served in
  // turn, where a non-blocking connect would only be refused and have to poll for a free place
  // against connectors that wait (as a flood of connect-and-close peers does).
  system::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error{ClientError::noService, std::string("cannot make a socket: ") + std::strerror(errno)};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timedOutAfter(timeout);
    timeval wait{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const timeval none{};
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      if (fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        return Error{ClientError::noService,
                     std::string("cannot make the socket non-blocking: ") + std::strerror(errno)};
      }
      return fd;
    }
    const int error = errno;
    if (error == EINTR) continue;
    // EAGAIN: the queue stayed full until the deadline.
    if (error == EAGAIN || error == EINPROGRESS) return timedOutAfter(timeout);
    return noServiceAt(path, error);
  }
}

namespace {

// Exactly `size` bytes into `into`, and no further: what follows belongs to whoever reads
// replies next.
std::optional<FrameFailure> readExactly(int fd, std::uint8_t* into, std::size_t size, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t count = recv(fd, into + got, size - got, MSG_DONTWAIT);
    if (count == 0) return FrameFailure::closed;
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return FrameFailure::closed;
      const Wait wait = waitFor(fd, POLLIN, deadline);
      if (wait == Wait::timedOut) return FrameFailure::timedOut;
      if (wait == Wait::failed) return FrameFailure::closed;
      continue;
    }
    got += static_cast<std::size_t>(count);
  }
  return std::nullopt;
}

}  // namespace

Result<Bytes, FrameFailure> readFrameBefore(int fd, Clock::time_point deadline, std::size_t maxPayload) {
  // The prefix, then the payload straight into a block of its size: one copy of a reply of
  // several megabytes, read in as few calls as the socket allows.
  std::array<std::uint8_t, protocol::lengthPrefix> prefix{};
  if (const std::optional<FrameFailure> failed = readExactly(fd, prefix.data(), prefix.size(), deadline))
    return *failed;
  const protocol::FrameScan scan = protocol::scanFrame(prefix, maxPayload);
  if (scan.status == protocol::FrameStatus::tooLong) return FrameFailure::malformed;
  Bytes payload(scan.payloadSize);
  if (const std::optional<FrameFailure> failed = readExactly(fd, payload.data(), payload.size(), deadline)) {
    return *failed;
  }
  return payload;
}

}  // namespace tessary::client
