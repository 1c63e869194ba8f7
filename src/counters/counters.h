#pragma once
// Process counter sampling with the identity cache: one object per daemon, built on the
// process-accounting interface and the clock, shared by every counters request.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "protocol/counter_snapshot.h"
#include "platform/uptime.h"
#include "platform/process_info.h"

namespace tessary::counters {

class Counters {
 public:
  // One process instance: ids are reused, but never together with the same start time.
  struct Key {
    std::int32_t id = 0;
    std::uint64_t start = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;  // combines id, then start
  };
  // What does not change while a process lives, fixed when it was first seen.
  struct Identity {
    std::uint32_t userID = 0;
    std::string name;
    std::optional<std::string> executableName;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  using IdentityMap = std::unordered_map<Key, Identity, KeyHash>;

  // Users below this id are the system's own accounts, visible to every requester.
  static constexpr std::uint32_t firstOrdinaryUserID = 501;
  // Room for processes started between counting and listing.
  static constexpr int spareListEntries = 64;
  // A name this long may fill the 32-byte name field and so may have been cut short.
  static constexpr std::size_t possiblyCutNameBytes = 31;

  Counters(platform::ProcessInfo& processes, const platform::Uptime& uptime) : processes_(processes), uptime_(uptime) {}

  // Every process `userID` may see, with the time of the sample. Never fails; samples of
  // concurrent callers run one after another under `lock`.
  protocol::CounterSnapshot takeSnapshot(std::uint32_t userID);

  // The identity of the instance `key` of `pid`, from the last sample's cache or from the
  // system, stored into `fresh` (the returned entry lives there); null when it cannot be
  // found, `fresh` then unchanged. The caller holds `lock`.
  const Identity* resolveIdentity(std::int32_t pid, const Key& key, IdentityMap& fresh);

  // The last completed sample's identities; for inspection with no sample running.
  IdentityMap identitiesForTesting() const {
    std::lock_guard guard(lock);
    return identities;
  }

 private:
  std::optional<Identity> queryIdentity(std::int32_t pid);
  std::optional<std::string> executableNameExtending(std::int32_t pid, const std::string& name);
  std::optional<std::uint64_t> gpuNanoseconds(std::int32_t pid);

  platform::ProcessInfo& processes_;
  const platform::Uptime& uptime_;
  mutable std::mutex lock;  // guards `identities`; held for a whole sample
  IdentityMap identities;
};

}  // namespace tessary::counters
