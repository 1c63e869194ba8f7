#include "connection_table.h"

namespace tessary::exporter {

ConnectionTable::Clock::time_point ConnectionTable::deadline(const Entry& entry) const {
  switch (entry.phase) {
    case Phase::firstHeader: return entry.since + limits_.firstHeader;
    case Phase::nextHeader: return entry.since + limits_.nextHeader;
    case Phase::answer: break;
  }
  return entry.since + limits_.answer;
}

std::map<ConnectionTable::Id, ConnectionTable::Entry>::iterator ConnectionTable::longestWaiting(
    const std::string* address) {
  auto chosen = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& entry = it->second;
    if (entry.closing || entry.phase == Phase::answer) continue;
    if (address != nullptr && entry.address != *address) continue;
    if (chosen == entries_.end() || entry.since < chosen->second.since ||
        (entry.since == chosen->second.since && entry.order < chosen->second.order)) {
      chosen = it;
    }
  }
  return chosen;
}

void ConnectionTable::close(std::map<Id, Entry>::iterator entry, std::vector<Id>& into) {
  entry->second.closing = true;
  --held_;
  if (--perAddress_[entry->second.address] == 0) perAddress_.erase(entry->second.address);
  into.push_back(entry->first);
}

std::vector<ConnectionTable::Id> ConnectionTable::opened(Id id, std::string address, Clock::time_point now) {
  std::vector<Id> toClose;
  // A socket number comes back only after its connection closed; a stale entry is that one.
  closed(id);
  const auto entry =
      entries_.try_emplace(id, Entry{std::move(address), Phase::firstHeader, now, opened_++, false}).first;
  ++held_;
  const std::string& from = entry->second.address;
  if (++perAddress_[from] > limits_.perAddress) close(longestWaiting(&from), toClose);  // the newcomer at worst
  if (held_ > limits_.total) close(longestWaiting(nullptr), toClose);                   // the newcomer at worst
  return toClose;
}

void ConnectionTable::requestReceived(Id id, Clock::time_point now) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  found->second.phase = Phase::answer;
  found->second.since = now;
}

void ConnectionTable::answered(Id id, Clock::time_point now) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  found->second.phase = Phase::nextHeader;
  found->second.since = now;
}

void ConnectionTable::closed(Id id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  if (!found->second.closing) {
    --held_;
    if (--perAddress_[found->second.address] == 0) perAddress_.erase(found->second.address);
  }
  entries_.erase(found);
}

std::vector<ConnectionTable::Id> ConnectionTable::expired(Clock::time_point now) {
  std::vector<Id> toClose;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.closing && deadline(it->second) <= now) close(it, toClose);
  }
  return toClose;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::nextDeadline() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [id, entry] : entries_) {
    if (entry.closing) continue;
    const Clock::time_point due = deadline(entry);
    if (!earliest || due < *earliest) earliest = due;
  }
  return earliest;
}

}  // namespace tessary::exporter
