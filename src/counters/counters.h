#pragma once
// Process counter sampling with the identity cache: one object per daemon, built on the
// process-accounting interface and the clock, shared by every counters request.
//
// What naming a process costs a sample is bounded whatever the process does: the records the
// sample reads anyway give the command name without touching the process's memory; a long
// name, which lies there, is read by the NameResolver outside the sample and taken up by
// later samples (the sample waits for it a few milliseconds at most); and an instance that
// keeps renaming itself has its identity made again `maximumRemakes` times, then no more.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "counters/identity.h"
#include "counters/identity_map.h"
#include "counters/name_resolver.h"
#include "platform/memory_release.h"
#include "platform/process_info.h"
#include "platform/uptime.h"
#include "protocol/counter_snapshot.h"

namespace tessary::counters {

class Counters {
 public:
  using Key = ProcessKey;
  using KeyHash = ProcessKeyHash;
  using Identity = counters::Identity;
  using CachedIdentity = counters::CachedIdentity;
  using IdentityMap = counters::IdentityMap;

  // One walk over the processes for several requesters at once: one time stamp, and each
  // requester's reply in the binary form, written as the walk goes: every process that
  // requester may see, with the owner read in that walk. The walk keeps no list of the
  // processes beside these replies, so what it holds is the replies themselves.
  struct Sample {
    std::uint64_t time = 0;
    std::vector<std::uint32_t> userIDs;
    std::vector<Bytes> replies;  // one per requester, in the order of userIDs

    // The reply of `userID`, moved out; an empty snapshot of the walk's time when the walk
    // was not taken for that user (or its reply was taken before).
    Bytes takeReply(std::uint32_t userID);
    // The same, decoded; the reply stays.
    protocol::CounterSnapshot snapshotFor(std::uint32_t userID) const;
  };

  // An instance whose mark changes has its identity made again this many times at most;
  // after that its identity stands until it ends. A process that execs a few times (a
  // wrapper chain: env, nice, timeout, then the program) or names itself once after its exec
  // gets each name; one that renames itself over and over is doing it to make us work.
  static constexpr std::uint8_t maximumRemakes = 4;
  // The long name is read once per identity made: at most this many reads per instance.
  static constexpr std::uint8_t maximumLongNameReads = maximumRemakes + 1;
  // After a read of a long name overran its deadline, the instance waits this long before
  // it is read again: it is likely to hold its memory map busy still.
  static constexpr std::uint64_t longNameRetryNanoseconds = 60'000'000'000;

  // `memoryRelease`, where given, is asked to hand free memory back after a sample that listed
  // fewer than half the processes of the largest one since it was last asked: what a sample
  // holds grows with the process count, and the allocator keeps the peak otherwise.
  // `names`, where given, reads the long names that the process records leave out (see
  // NameResolver); without it a process is named by its records alone.
  Counters(platform::ProcessInfo& processes, const platform::Uptime& uptime,
           platform::MemoryRelease* memoryRelease = nullptr, NameResolver* names = nullptr)
      : processes_(processes), uptime_(uptime), memoryRelease_(memoryRelease), names_(names) {}

  // One sample for every requester in `userIDs`: what any of them may see (GPU time is read,
  // and long names waited for, only for those). Never fails; samples of concurrent callers
  // run one after another under `lock_`.
  Sample takeSample(std::span<const std::uint32_t> userIDs);
  // Every process `userID` may see, with the time of the sample: a sample for one requester.
  protocol::CounterSnapshot takeSnapshot(std::uint32_t userID);

  // The identity of the instance `key` of `pid`, whose usage record is `usage`: from the last
  // sample's cache, or from the system, stored into `fresh` (the returned entry lives there);
  // null when it cannot be found, `fresh` then unchanged. The caller holds `lock_`.
  const Identity* resolveIdentity(std::int32_t pid, const Key& key, const platform::RusageInfo& usage,
                                  IdentityMap& fresh);

  // The last completed sample's identities; for inspection with no sample running.
  IdentityMap identitiesForTesting() const {
    std::lock_guard guard(lock_);
    return identities_;
  }

 private:
  // The sample's way to an identity: the cache's entry, visited in this sweep, or one made
  // and added to it.
  CachedIdentity* cachedIdentity(std::int32_t pid, const Key& key, const platform::RusageInfo& usage);
  // Brings a cached identity up to date with its usage record: made again where the program
  // mark changed (a bounded number of times), its long name asked for where wanted.
  void refreshIdentity(std::int32_t pid, const Key& key, const platform::RusageInfo& usage, CachedIdentity& cached);
  std::optional<CachedIdentity> queryIdentity(std::int32_t pid, const platform::RusageInfo& usage);
  // Hands the instance to the resolver when its long name is wanted and may be asked for.
  void askForLongName(const Key& key, const platform::RusageInfo& usage, CachedIdentity& cached);
  // Takes up what the resolver has read since it was last asked, into `identities`; true
  // when a name changed. The instances whose name changed are added to `renamed` if given.
  bool takeLongNames(IdentityMap& identities, std::vector<Key>* renamed = nullptr);
  std::optional<std::uint64_t> gpuNanoseconds(std::int32_t pid);

  void releaseMemoryAfterShrink(std::size_t listed);

  platform::ProcessInfo& processes_;
  const platform::Uptime& uptime_;
  platform::MemoryRelease* const memoryRelease_;
  NameResolver* const names_;
  mutable std::mutex lock_;  // guards the members below it; held for a whole sample
  IdentityMap identities_;
  bool askedForNames_ = false;     // in this sample
  std::size_t largestListed_ = 0;  // since memory was last released
  std::size_t lastListed_ = 0;     // by the last sample: the room its replies reserve
};

}  // namespace tessary::counters
