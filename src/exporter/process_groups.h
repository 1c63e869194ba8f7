#pragma once
// Per-process counters folded into groups of the same process name and user, so that process
// churn does not make a series per pid, with counters that never go down.
//
// Each process instance (pid and start time) contributes its totals since start. A group's
// counter is the sum over its live instances plus what its ended instances had reached when
// last seen. An instance that is missing from one collection is kept for one more (a list
// that skipped it once would otherwise count it twice); missing twice, it has ended and its
// last totals move into the group's ended part unchanged. CPU spent between an instance's
// last collection and its end, and by instances that live and end between two collections,
// is never seen.
//
// Memory is bounded: the instances are those of the last two collections, and a group with
// no instance left is dropped once it has been idle for the retention time (its series then
// ends; if the group comes back it starts again from its live instances and a new creation
// time). Beyond `maxGroups`, the groups idle longest are dropped first. A snapshot is folded
// in record by record from its binary form: no copy of the whole snapshot is kept, only the
// few busiest processes that `top` shows.
#include <cstdint>
#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/counter_snapshot.h"

namespace tessary::exporter {

using protocol::CounterRecord;
using protocol::CounterSnapshot;
using protocol::ProcessCounters;

struct GroupKey {
  std::string name;
  std::string user;
  friend auto operator<=>(const GroupKey&, const GroupKey&) = default;
};

// Totals in the units of the counter snapshot: nanoseconds and bytes.
struct Totals {
  std::optional<std::uint64_t> cpuNanoseconds;
  std::optional<std::uint64_t> diskBytes;
  std::optional<std::uint64_t> gpuNanoseconds;
  friend bool operator==(const Totals&, const Totals&) = default;
};

struct GroupState {
  Totals ended;                 // the last totals of instances that ended
  double createdSeconds = 0;    // wall time the group was first seen, Unix seconds
  std::uint64_t idleSince = 0;  // snapshot time when its last instance ended; 0 while live
  // Filled by each update from the live instances:
  Totals live;
  std::optional<std::uint64_t> memory;
  std::optional<double> energyImpact;
  std::uint32_t instances = 0;  // instances in the latest snapshot
  bool held = false;            // some instance is live or missing only once
};

// A group's counter: ended plus live, absent when neither part has the counter.
std::optional<std::uint64_t> combined(std::optional<std::uint64_t> ended, std::optional<std::uint64_t> live);

// One process of the latest collection with what the exporter adds to the snapshot.
struct InstanceView {
  const ProcessCounters* process = nullptr;
  const std::string* user = nullptr;
  std::optional<double> energyImpact;
  double cpuSecondsPerSecond = 0;  // since the previous collection, or since start when new
};

struct GroupSettings {
  std::uint64_t retentionNanoseconds = 600'000'000'000;  // 10 minutes
  std::size_t maxGroups = 10'000;
  // Kernel threads go into one group per kind: "kworker/3:1H" and "kworker/u30:2" both into
  // "[kworker]". Per-CPU kernel threads would otherwise make most of a quiet host's groups.
  bool foldKernelThreads = true;
  // The busiest processes each update keeps for `top`.
  std::size_t topProcesses = 0;
};

// The energy impacts of one collection by pid, kept as a sorted list (16 bytes a process) and
// looked up per record; clear() keeps the room for the next collection. Where a pid stands
// twice, the impact added last counts.
class EnergyImpacts {
 public:
  void clear() { byPid_.clear(); }
  void add(std::int32_t pid, double impact);
  // After the last add, before the first lookup.
  void seal();
  std::optional<double> of(std::int32_t pid) const;
  std::size_t size() const { return byPid_.size(); }

 private:
  struct Entry {
    std::int32_t pid;
    std::uint32_t order;  // of adding, so that the last of a pid can be told
    double impact;
  };
  std::vector<Entry> byPid_;
};

// What the exporter learns about a process instance besides the snapshot's record.
struct InstanceIdentity {
  std::string user;
  bool kernelThread = false;
};

// The group name of a process: its full name, or for a folded kernel thread the part of
// its name before the first "/", in brackets; as `protocol::visibleName` shows it, so that
// names which would read the same also share one group (and one series). The group's user
// is shown the same way.
std::string groupName(const ProcessCounters& process, bool kernelThread, bool foldKernelThreads);

class ProcessGroups {
 public:
  // Asked once per process instance.
  using IdentityOf = std::function<InstanceIdentity(const ProcessCounters&)>;

  ProcessGroups(GroupSettings settings, IdentityOf identityOf);
  // The instance table points at the pool beside it.
  ProcessGroups(const ProcessGroups&) = delete;
  ProcessGroups& operator=(const ProcessGroups&) = delete;

  // Folds in a new snapshot in its binary form. `energy` holds the pids' energy impacts
  // (none when the energy reply is absent); `wallSeconds` stamps the creation of new groups.
  // A snapshot not later than the previous one is ignored. False, with nothing changed,
  // where `snapshot` is not a well-formed snapshot.
  bool update(std::span<const std::uint8_t> snapshot, const EnergyImpacts& energy, double wallSeconds);
  // The same for a snapshot already decoded.
  void update(const CounterSnapshot& snapshot, const EnergyImpacts& energy, double wallSeconds);

  // Folds in a snapshot as its bytes arrive, in pieces cut anywhere, so that the reply is
  // never held whole: add() each piece, then finish(). Unlike update(), a snapshot found
  // faulty or cut short has its records before the fault folded in: their totals (which only
  // ever rise) and their new instances stay, and the groups' figures are an unfinished
  // update's until the next update finishes. `energy` must outlive the fold.
  class Fold {
   public:
    // False at a fault; later pieces are then ignored.
    bool add(std::span<const std::uint8_t> piece);
    // False, with the update unfinished, where the snapshot was not whole.
    bool finish();

   private:
    friend class ProcessGroups;
    Fold(ProcessGroups& groups, const EnergyImpacts& energy, double wallSeconds)
        : groups_(groups), energy_(energy), wallSeconds_(wallSeconds) {}

    ProcessGroups& groups_;
    const EnergyImpacts& energy_;
    double wallSeconds_;
    protocol::CounterSnapshotStream stream_;
    std::uint64_t now_ = 0;
    bool stale_ = false;  // not later than the previous snapshot: read, not folded
  };
  Fold beginUpdate(const EnergyImpacts& energy, double wallSeconds) { return Fold(*this, energy, wallSeconds); }
  Fold beginUpdate(const EnergyImpacts&& energy, double wallSeconds) = delete;  // it would not outlive the fold

  const std::map<GroupKey, GroupState>& groups() const { return groups_; }
  std::size_t instanceCount() const { return instances_.size(); }

  // The `count` processes of the latest snapshot with the highest CPU rate (ties: lower pid
  // first), at most the settings' `topProcesses`. Valid until the next update.
  std::vector<InstanceView> top(std::size_t count) const;

 private:
  struct InstanceKey {
    std::int32_t id;
    std::uint64_t start;
    friend bool operator==(const InstanceKey&, const InstanceKey&) = default;
  };
  struct InstanceKeyHash {
    // noexcept, so that the table keeps no hash code in each node.
    std::size_t operator()(const InstanceKey& key) const noexcept {
      return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.id)) << 32) ^
                                        key.start);
    }
  };
  // One for every live process (and for those missing once), so kept small: only what the
  // next collection needs. An absent counter holds the snapshot's absent marker; what counts
  // only for the latest snapshot (memory, energy) goes into the group as it is folded.
  struct Instance {
    std::map<GroupKey, GroupState>::iterator group;
    // The highest totals seen; counters never go back.
    std::uint64_t lastCpu = CounterSnapshot::absentMarker;
    std::uint64_t lastDisk = CounterSnapshot::absentMarker;
    std::uint64_t lastGpu = CounterSnapshot::absentMarker;
    std::uint64_t lastSeen = 0;  // snapshot time
    bool missedOnce = false;
    bool current = false;  // in the latest snapshot
  };
  // One of the busiest processes of the latest snapshot, kept whole for `top`.
  struct Busy {
    ProcessCounters process;
    const std::string* user = nullptr;
    std::optional<double> energyImpact;
    double cpuRate = 0;
  };

  // An update's three steps: before the first record, each record, after the last.
  void startFold();
  void finishFold(std::uint64_t now);
  void fold(const CounterRecord& record, std::uint64_t now, const EnergyImpacts& energy, double wallSeconds);
  void keepIfBusy(const CounterRecord& record, const Instance& instance, double cpuRate,
                  std::optional<double> energyImpact);
  static bool busier(const Busy& a, const Busy& b);
  void evictIdleGroups(std::uint64_t now);

  GroupSettings settings_;
  IdentityOf identityOf_;
  std::map<GroupKey, GroupState> groups_;
  // The instances' nodes come from a pool of their own: a collection that meets thousands of
  // new processes makes short-lived blocks for each (its procfs reads, names) between the
  // nodes it adds, and nodes from the general heap would be left scattered among the holes
  // those leave, each hole resident. The pool keeps the room of nodes that went for the next.
  std::pmr::unsynchronized_pool_resource instancePool_;
  std::pmr::unordered_map<InstanceKey, Instance, InstanceKeyHash> instances_{&instancePool_};
  std::uint64_t lastTime_ = 0;
  std::vector<Busy> busiest_;  // a heap while an update runs, then the busiest first
};

}  // namespace tessary::exporter
