#pragma once
// The client library's connection to the daemon: connect, the three calls with callbacks,
// and blocking helpers. Callbacks run on the connection's reader thread, in any order; a
// blocking call made while nothing else is outstanding reads its own reply on its own thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace tessary::client {

enum class ClientError {
  noService,       // nothing listens at the service's socket
  refused,         // the service closed the connection before admitting it
  noData,          // the service answered with nothing
  connectionLost,  // the connection closed while a call was outstanding
  protocol,        // the service sent something this library cannot read
};

// "no service", "connection refused by the service", "no data", ...
std::string_view describe(ClientError error);

template <class T>
using Result = tessary::Result<T, ClientError>;

// "/run/" + the service label.
std::string defaultSocketPath();

class HelperClient {
 public:
  // Connects and completes the handshake within `timeout`.
  static Result<std::unique_ptr<HelperClient>> connect(const std::string& socketPath = defaultSocketPath(),
                                                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the connection; callbacks still outstanding get connectionLost. Must not be
  // called from a callback.
  ~HelperClient();
  HelperClient(const HelperClient&) = delete;
  HelperClient& operator=(const HelperClient&) = delete;

  // Each callback runs exactly once, on the reader thread (or at once, on a dead connection).
  void version(std::function<void(Result<std::int64_t>)> done);
  // An answer of nothing is ClientError::noData; an empty byte block is a value.
  void collect(std::string_view operationName, std::function<void(Result<Bytes>)> done);
  void uninstall(std::function<void(Result<bool>)> done);

  // May be called from a callback only while no other call is outstanding.
  Result<std::int64_t> version();
  Result<Bytes> collect(std::string_view operationName);
  Result<bool> uninstall();

  class Impl;

 private:
  explicit HelperClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessary::client
