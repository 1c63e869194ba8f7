#pragma once
// Who holds the exporter's HTTP connection slots, and which connections to close so that
// neither one address nor any number of slow clients keeps the others out.
//
// A connection either waits for a request header (from its start, or from the end of its
// previous answer when kept alive) or is being answered. Each phase has a deadline counted
// from its start; bytes that arrive do not move it, so a client that trickles a header one
// byte at a time is closed as surely as one that sends nothing. When a new connection finds
// its address at its limit, or the table full, the connection that has waited longest for a
// header makes room (of that address, or of any): a waiting connection costs its client
// nothing to lose, and a scraper's own connection waits only the moment its header takes to
// arrive. A connection being answered is never closed for room, so when every slot is being
// answered the newcomer is the one closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::exporter {

struct ConnectionLimits {
  using Duration = std::chrono::steady_clock::duration;
  std::size_t total = 64;
  std::size_t perAddress = 8;
  Duration firstHeader = std::chrono::seconds(10);  // from the connection's start
  Duration nextHeader = std::chrono::seconds(30);   // from the end of the previous answer
  Duration answer = std::chrono::seconds(60);       // from the end of the header
};

class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = int;  // the connection's socket: unique while the connection is open

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  // A new connection from `address` (any key that names the client's address). Returns the
  // connections to close to keep within the limits, `id` itself when no waiting one can
  // make room.
  std::vector<Id> opened(Id id, std::string address, Clock::time_point now);
  // Its answer is being made. A request still being checked, or one that sends more than a
  // header, is not being answered: it waits, and may be closed for room.
  void requestReceived(Id id, Clock::time_point now);
  // Its answer is sent; it waits for the next request.
  void answered(Id id, Clock::time_point now);
  void closed(Id id);

  // The connections past their phase's deadline. Each connection is returned once, by this
  // or by `opened`; it no longer counts against the limits while it closes.
  std::vector<Id> expired(Clock::time_point now);
  // The earliest deadline of a connection not yet told to close.
  std::optional<Clock::time_point> nextDeadline() const;
  // Connections held, those told to close not counted.
  std::size_t held() const { return held_; }

 private:
  enum class Phase { firstHeader, nextHeader, answer };
  struct Entry {
    std::string address;
    Phase phase = Phase::firstHeader;
    Clock::time_point since;
    std::uint64_t order = 0;  // opening order: the older of two equal waits goes first
    bool closing = false;
  };

  Clock::time_point deadline(const Entry& entry) const;
  // The held connection that has waited longest for a header, of `address` or of any.
  std::map<Id, Entry>::iterator longestWaiting(const std::string* address);
  void close(std::map<Id, Entry>::iterator entry, std::vector<Id>& into);

  ConnectionLimits limits_;
  std::map<Id, Entry> entries_;
  std::map<std::string, std::size_t> perAddress_;  // held connections of each address
  std::size_t held_ = 0;
  std::uint64_t opened_ = 0;
};

}  // namespace tessary::exporter
