#pragma once
// The client's socket operations, each bounded by a deadline. The socket is non-blocking, so
// that no send, receive or connect can outlast the deadline it was given.
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "client/result.h"
#include "base/bytes.h"

namespace tessary::client {

using Clock = std::chrono::steady_clock;

enum class Wait { ready, woken, timedOut, failed };

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or, when wakeFd >= 0, until
// wakeFd is readable (then drained), or until the deadline.
Wait waitFor(int fd, short events, Clock::time_point deadline, int wakeFd = -1);

enum class Sent { all, timedOut, failed };

// Sends every byte of `frame`. `sent` tells how many went, so that a caller knows whether a
// failure left half a frame on the stream.
Sent sendBefore(int fd, std::span<const std::uint8_t> frame, Clock::time_point deadline, std::size_t& sent);

// A connected non-blocking, close-on-exec socket, or why there is none. A listener whose
// queue is full makes connect wait (and time out), as for a service that has stopped.
std::variant<int, Error> connectBefore(const std::string& path, Clock::time_point deadline,
                                         std::chrono::milliseconds timeout);

enum class FrameRead { complete, timedOut, closed, malformed };

// Reads one whole frame's payload into `payload`, no byte beyond it.
FrameRead readFrameBefore(int fd, Clock::time_point deadline, std::size_t maxPayload, Bytes& payload);

}  // namespace tessary::client
