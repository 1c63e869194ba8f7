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
#include "platform/memory_release.h"
#include "platform/process_info.h"

namespace tessary::counters {

class Counters {
 public:
  // One process instance running one program: ids are reused, but never together with the
  // same start time; a process that execs or renames itself keeps both and gets a new mark.
  struct Key {
    std::int32_t id = 0;
    std::uint64_t start = 0;
    std::uint64_t programMark = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;  // combines id, then start, then the mark
  };
  // What does not change while a process runs one program, fixed when it was first seen so.
  // The owner is not among it: a process may change user at any time, so who may see it is
  // decided from the owner read in each sample.
  struct Identity {
    std::string name;
    std::optional<std::string> executableName;
    friend bool operator==(const Identity&, const Identity&) = default;
  };
  using IdentityMap = std::unordered_map<Key, Identity, KeyHash>;

  // Processes of the system's own accounts are visible to every requester, all others only
  // to their owner.
  static constexpr bool visibleTo(std::uint32_t ownerUserID, std::uint32_t requesterUserID) {
    return platform::AccountRanges::isSystemAccount(ownerUserID) || ownerUserID == requesterUserID;
  }
  // Room for processes started between counting and listing.
  static constexpr int spareListEntries = 64;
  // A name this long may fill the 32-byte name field and so may have been cut short.
  static constexpr std::size_t possiblyCutNameBytes = 31;

  // `memoryRelease`, where given, is asked to hand free memory back after a sample that listed
  // fewer than half the processes of the largest one since it was last asked: what a sample
  // holds grows with the process count, and the allocator keeps the peak otherwise.
  Counters(platform::ProcessInfo& processes, const platform::Uptime& uptime, platform::MemoryRelease* memoryRelease = nullptr)
      : processes_(processes), uptime_(uptime), memoryRelease_(memoryRelease) {}

  // Every process `userID` may see, with the time of the sample. Never fails; samples of
  // concurrent callers run one after another under `lock_`.
  protocol::CounterSnapshot takeSnapshot(std::uint32_t userID);

  // The identity of the instance `key` of `pid`, from the last sample's cache or from the
  // system, stored into `fresh` (the returned entry lives there); null when it cannot be
  // found, `fresh` then unchanged. The caller holds `lock_`.
  const Identity* resolveIdentity(std::int32_t pid, const Key& key, IdentityMap& fresh);

  // The last completed sample's identities; for inspection with no sample running.
  IdentityMap identitiesForTesting() const {
    std::lock_guard guard(lock_);
    return identities_;
  }

 private:
  std::optional<Identity> queryIdentity(std::int32_t pid);
  std::optional<std::string> executableNameExtending(std::int32_t pid, const std::string& name);
  std::optional<std::uint64_t> gpuNanoseconds(std::int32_t pid);

  void releaseMemoryAfterShrink(std::size_t listed);

  platform::ProcessInfo& processes_;
  const platform::Uptime& uptime_;
  platform::MemoryRelease* const memoryRelease_;
  mutable std::mutex lock_;  // guards `identities_` and `largestListed_`; held for a whole sample
  IdentityMap identities_;
  std::size_t largestListed_ = 0;  // since memory was last released
};

}  // namespace tessary::counters
