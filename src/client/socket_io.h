#pragma once
// The client's socket operations, each bounded by a deadline. The socket is non-blocking, so
// that no send, receive or connect can outlast the deadline it was given.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "client/client_error.h"
#include "system/unique_fd.h"

namespace tessary::client {

using Clock = std::chrono::steady_clock;

// How a wait ended: the socket is ready, the wake descriptor woke it, or neither in time.
enum class Wait { ready, woken, timedOut, failed };

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or, when wakeFd >= 0, until
// wakeFd is readable (then drained), or until the deadline.
Wait waitFor(int fd, short events, Clock::time_point deadline, int wakeFd = -1);

// Why a frame did not go whole: its deadline passed, or the socket failed.
struct SendFailure {
  bool timedOut = false;
  std::size_t sent = 0;  // the bytes of the frame that went before it stopped

  // Nothing of the frame went and the socket still works: the connection stays usable.
  bool streamIntact() const { return timedOut && sent == 0; }
};

// Sends every byte of `frame`.
Result<void, SendFailure> sendBefore(int fd, std::span<const std::uint8_t> frame, Clock::time_point deadline);

// A connected non-blocking, close-on-exec socket, or why there is none. A listener whose
// queue is full makes connect wait (and time out), as for a service that has stopped.
Result<system::UniqueFd, Error> connectBefore(const std::string& path, Clock::time_point deadline,
                                              std::chrono::milliseconds timeout);

enum class FrameFailure { timedOut, closed, malformed };

// Reads one whole frame's payload, no byte beyond it.
Result<Bytes, FrameFailure> readFrameBefore(int fd, Clock::time_point deadline, std::size_t maxPayload);

}  // namespace tessary::client
