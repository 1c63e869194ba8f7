#pragma once
// The connection table applied to the HTTP server's sockets. A connection is closed by
// shutting its socket down: libmicrohttpd then sees the client's end and closes it itself, on
// its own thread. The server tells the guard of a connection's close before it closes the
// socket, and the guard shuts sockets down only under the lock that notice takes, so a
// socket number is never shut down after it has been reused. A watchdog thread closes the
// connections whose deadline has passed.
#include <sys/socket.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "exporter/connection_table.h"

namespace tessary::exporter {

class ConnectionGuard {
 public:
  explicit ConnectionGuard(ConnectionLimits limits);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  void opened(int socket, const sockaddr* address);
  void requestReceived(int socket);
  void answered(int socket);
  void closed(int socket);

 private:
  void watch(std::stop_token stop);
  void shutDown(const std::vector<ConnectionTable::Id>& sockets);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t changes_ = 0;  // counts the changes the watchdog has to look at
  ConnectionTable table_;
  std::jthread watchdog_;  // last: it starts once the rest is built
};

// The key a client's address is counted under: an IPv4 address (also when it comes mapped
// into IPv6), or the /64 prefix of an IPv6 address, which is what one IPv6 host is given.
std::string addressKey(const sockaddr* address);

}  // namespace tessary::exporter
