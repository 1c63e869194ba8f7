#pragma once
// The client library's connection to the daemon: connect, the three calls with callbacks,
// and blocking helpers. Callbacks run on the connection's reader thread, in any order; a
// blocking call made while nothing else is outstanding reads its own reply on its own thread.
//
// Every call ends by its deadline: a call the service has not answered by then fails with
// ClientError::timedOut, and its reply, should it come later, is dropped; the connection
// stays usable. Each call has a default that fits it; the caller may pass its own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "client/client_error.h"

namespace tessary::client {

// Default deadlines. The connection's covers the service's own admission deadline (5 s), so
// that a refusal at that deadline reads as a refusal; a version answers at once; a collect
// may sample thousands of processes; an uninstall removes files before it answers.
struct Timeouts {
  Timeouts() = delete;
  static constexpr std::chrono::milliseconds connect{6000};
  static constexpr std::chrono::milliseconds version{5000};
  static constexpr std::chrono::milliseconds collect{10000};
  static constexpr std::chrono::milliseconds uninstall{10000};
};

// "/run/" + the service label.
std::string defaultSocketPath();

class HelperClient {
 public:
  // Connects and completes the handshake within `timeout`. Fails with noService (the
  // message names the path), refused (closed before the handshake), timedOut or protocol.
  static Result<std::unique_ptr<HelperClient>, Error> connect(const std::string& socketPath = defaultSocketPath(),
                                                              std::chrono::milliseconds timeout = Timeouts::connect);
  // Closes the connection; callbacks still outstanding get connectionLost. Must not be
  // called from a callback.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Each callback runs exactly once, on the reader thread (or at once, on a dead connection).
  void version(std::function<void(Result<std::int64_t, Error>)> done,
               std::chrono::milliseconds timeout = Timeouts::version);
  // An answer of nothing is ClientError::noData; an empty byte block is a value.
  void collect(std::string_view operationName, std::function<void(Result<Bytes, Error>)> done,
               std::chrono::milliseconds timeout = Timeouts::collect);
  void uninstall(std::function<void(Result<bool, Error>)> done,
                 std::chrono::milliseconds timeout = Timeouts::uninstall);

  // May be called from a callback only while no other call is outstanding.
  Result<std::int64_t, Error> version(std::chrono::milliseconds timeout = Timeouts::version);
  Result<Bytes, Error> collect(std::string_view operationName, std::chrono::milliseconds timeout = Timeouts::collect);
  Result<bool, Error> uninstall(std::chrono::milliseconds timeout = Timeouts::uninstall);
  // A blocking collect whose reply goes to `piece` in order as it is read, in pieces of at
  // most 64 KiB, so that a reply of megabytes is never held whole; an empty reply gives no
  // piece. Made while other calls are outstanding, it reads the reply whole and gives it in
  // one piece. A call that fails may have given pieces before.
  Result<void, Error> collect(std::string_view operationName, std::chrono::milliseconds timeout,
                              const std::function<void(std::span<const std::uint8_t>)>& piece);

  class Impl;

 private:
  explicit HelperClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::client
