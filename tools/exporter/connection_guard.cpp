/*
 * Ties socket events to the connection table and carries out its decisions by shutting sockets
 * down. Each notice updates the table under one mutex; those that can move a deadline also bump a
 * counter and wake the watchdog. The watchdog shuts down what has expired, then sleeps until the
 * next deadline, a change or a stop request.
 */
#include "connection_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tessary::exporter {

std::string addressKey(const sockaddr* address) {
  if (address == nullptr) return "?";
  char text[INET6_ADDRSTRLEN + 4] = {};
  if (address->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    return text;
  }
  if (address->sa_family != AF_INET6) return "?";
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    in_addr in4{};
    // A mapped address carries its IPv4 part in the last 4 of its 16 bytes, so a client gets the
    // same key over either family.
    std::memcpy(&in4, in6->sin6_addr.s6_addr + 12, sizeof in4);
    inet_ntop(AF_INET, &in4, text, sizeof text);
    return text;
  }
  in6_addr prefix = in6->sin6_addr;
  // Clearing bytes 8 to 15 leaves the 64-bit prefix, so all addresses within it share one key.
  std::memset(prefix.s6_addr + 8, 0, 8);
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

ConnectionGuard::ConnectionGuard(ConnectionLimits limits)
    : table_(limits), watchdog_([this](std::stop_token stop) { watch(stop); }) {}

ConnectionGuard::~ConnectionGuard() {
  watchdog_.request_stop();
  watchdog_.join();
}

// Callers hold the mutex. Shutdown leaves the descriptor open, so its number stays taken until the
// server closes it.
void ConnectionGuard::shutDown(const std::vector<ConnectionTable::Id>& sockets) {
  for (const int socket : sockets) ::shutdown(socket, SHUT_RDWR);
}

void ConnectionGuard::opened(int socket, const sockaddr* address) {
  std::lock_guard lock(mutex_);
  shutDown(table_.opened(socket, addressKey(address), ConnectionTable::Clock::now()));
  ++changes_;
  changed_.notify_one();
}

void ConnectionGuard::requestReceived(int socket) {
  std::lock_guard lock(mutex_);
  table_.requestReceived(socket, ConnectionTable::Clock::now());
  ++changes_;
  changed_.notify_one();
}

void ConnectionGuard::answered(int socket) {
  std::lock_guard lock(mutex_);
  table_.answered(socket, ConnectionTable::Clock::now());
  ++changes_;
  changed_.notify_one();
}

void ConnectionGuard::closed(int socket) {
  std::lock_guard lock(mutex_);
  // No wake-up here: at worst the watchdog wakes for a deadline that is gone and works out the
  // next one.
  table_.closed(socket);
}

void ConnectionGuard::watch(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    shutDown(table_.expired(ConnectionTable::Clock::now()));
    const auto next = table_.nextDeadline();
    // Woken by any change, as it may bring the next deadline forward.
    const std::uint64_t seen = changes_;
    // The counter is read and compared under the lock, which only the wait releases, so no change
    // slips by unseen and a spurious wake-up goes back to sleep.
    const auto changed = [&] { return changes_ != seen; };
    if (next) {
      changed_.wait_until(lock, stop, *next, changed);
    } else {
      changed_.wait(lock, stop, changed);
    }
  }
}

}  // namespace tessary::exporter
