#pragma once
// The identity cache's storage: one vector of entries sorted by instance, swept once per
// sample. A sample visits the instances in the order of the process list (ascending ids for
// the task table), so a visit is nearly always the entry after the last one, found without a
// search or a hash; instances new to the cache are appended and merged in at the end of the
// sweep, and entries the sweep did not visit go then. No allocation per entry, and the
// vector's room is kept from sample to sample.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "counters/identity.h"

namespace tessary::counters {

// What the cache keeps of an instance: its identity, and how it came to be. 48 bytes: the
// cache holds one for every process.
struct CachedIdentity {
  Identity identity;
  // Of the program, or the name, that the identity was made for: a process that starts
  // another program or renames itself gets a new mark.
  std::uint64_t programMark = 0;
  // Not before this time (uptime nanoseconds) is the long name asked for again, after a
  // read of it overran its deadline.
  std::uint64_t longNameRetryAt = 0;
  std::uint8_t remakes = 0;        // times the identity was made again for a new mark
  std::uint8_t longNameReads = 0;  // reads of the long name asked for
  // The command name stands in until the long name's read comes back.
  bool longNameWanted = false;
};
static_assert(sizeof(CachedIdentity) == 48, "kept for every process");

class IdentityMap {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t count(const ProcessKey& key) const { return find(key) != nullptr ? 1 : 0; }
  CachedIdentity* find(const ProcessKey& key);
  const CachedIdentity* find(const ProcessKey& key) const;
  // The entry of `key`; std::out_of_range where there is none.
  CachedIdentity& at(const ProcessKey& key);
  // The entry of `key`, made empty where there was none.
  CachedIdentity& operator[](const ProcessKey& key);
  // Takes the entry of `key` out; nothing where there is none.
  std::optional<CachedIdentity> take(const ProcessKey& key);

  // A sweep: every entry not visited (or added) before it ends goes at its end.
  void beginSweep();
  // The entry of `key`, marked as visited; null where there is none.
  CachedIdentity* visit(const ProcessKey& key);
  // Adds `key`, marked as visited; a key added twice in one sweep keeps the later value. The
  // reference holds until the next call that adds.
  CachedIdentity& add(const ProcessKey& key, CachedIdentity value);
  void endSweep();

 private:
  // The instance's key laid out apart, so that no padding is left inside it.
  struct Entry {
    Entry() = default;
    Entry(const ProcessKey& key, std::uint32_t sweep, CachedIdentity value)
        : start(key.start), id(key.id), sweep(sweep), value(std::move(value)) {}
    ProcessKey key() const { return ProcessKey{id, start}; }
    std::uint64_t start = 0;
    std::int32_t id = 0;
    std::uint32_t sweep = 0;  // the last sweep that visited it
    CachedIdentity value;
  };
  static_assert(sizeof(Entry) == 64, "an entry is kept for every process");
  static bool before(const Entry& a, const Entry& b);
  std::optional<std::size_t> indexOf(const ProcessKey& key) const;
  // Where `key` is in the sorted part, or would be.
  std::size_t sortedIndex(const ProcessKey& key) const;
  // The sorted entries, then those added in this sweep in the order added.
  std::vector<Entry> entries_;
  std::size_t sorted_ = 0;
  std::size_t cursor_ = 0;  // after the last entry visited
  std::uint32_t sweep_ = 0;
};

}  // namespace tessary::counters
