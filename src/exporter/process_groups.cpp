#include "process_groups.h"

#include <algorithm>

#include "protocol/visible_name.h"

namespace tessary::exporter {
namespace {

// A total that never goes back; the absent marker is no figure.
void raise(std::uint64_t& kept, std::uint64_t seen) {
  if (seen != CounterSnapshot::absentMarker && (kept == CounterSnapshot::absentMarker || seen > kept)) kept = seen;
}

void add(std::optional<std::uint64_t>& sum, std::optional<std::uint64_t> part) {
  if (part) sum = sum.value_or(0) + *part;
}

// Busier first: the higher CPU rate, then the lower pid.
bool busierRate(double rate, std::int32_t id, double otherRate, std::int32_t otherId) {
  if (rate != otherRate) return rate > otherRate;
  return id < otherId;
}

}  // namespace

std::optional<std::uint64_t> combined(std::optional<std::uint64_t> ended, std::optional<std::uint64_t> live) {
  if (!ended && !live) return std::nullopt;
  return ended.value_or(0) + live.value_or(0);
}

std::string groupName(const ProcessCounters& process, bool kernelThread, bool foldKernelThreads) {
  const std::string& name = process.executableName.value_or(process.name);
  if (!kernelThread || !foldKernelThreads) return protocol::visibleName(name);
  return "[" + protocol::visibleName(name.substr(0, name.find('/'))) + "]";
}

void EnergyImpacts::add(std::int32_t pid, double impact) {
  byPid_.push_back({pid, static_cast<std::uint32_t>(byPid_.size()), impact});
}

void EnergyImpacts::seal() {
  std::sort(byPid_.begin(), byPid_.end(),
            [](const Entry& a, const Entry& b) { return a.pid != b.pid ? a.pid < b.pid : a.order < b.order; });
}

std::optional<double> EnergyImpacts::of(std::int32_t pid) const {
  const auto after =
      std::upper_bound(byPid_.begin(), byPid_.end(), pid, [](std::int32_t key, const Entry& e) { return key < e.pid; });
  if (after == byPid_.begin() || std::prev(after)->pid != pid) return std::nullopt;
  return std::prev(after)->impact;
}

ProcessGroups::ProcessGroups(GroupSettings settings, IdentityOf identityOf)
    : settings_(settings), identityOf_(std::move(identityOf)) {}

void ProcessGroups::update(const CounterSnapshot& snapshot, const EnergyImpacts& energy, double wallSeconds) {
  (void)update(snapshot.encoded(), energy, wallSeconds);
}

bool ProcessGroups::update(std::span<const std::uint8_t> snapshot, const EnergyImpacts& energy, double wallSeconds) {
  // Checked whole first: a snapshot cut inside a record must leave nothing half folded in.
  if (!protocol::CounterSnapshotReader::wellFormed(snapshot)) return false;
  Fold fold = beginUpdate(energy, wallSeconds);
  return fold.add(snapshot) && fold.finish();
}

bool ProcessGroups::Fold::add(std::span<const std::uint8_t> piece) {
  return stream_.feed(
      piece,
      [this](std::uint64_t time) {
        now_ = time;
        stale_ = groups_.lastTime_ != 0 && now_ <= groups_.lastTime_;
        if (!stale_) groups_.startFold();
      },
      [this](const CounterRecord& record) {
        if (!stale_) groups_.fold(record, now_, energy_, wallSeconds_);
      });
}

bool ProcessGroups::Fold::finish() {
  if (!stream_.complete()) return false;
  if (!stale_) groups_.finishFold(now_);
  return true;
}

void ProcessGroups::startFold() {
  for (auto& [key, instance] : instances_) instance.current = false;
  for (auto& [key, group] : groups_) {
    group.live = {};
    group.memory.reset();
    group.energyImpact.reset();
    group.instances = 0;
    group.held = false;
  }
  busiest_.clear();
}

void ProcessGroups::finishFold(std::uint64_t now) {
  std::sort_heap(busiest_.begin(), busiest_.end(), busier);
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& instance = it->second;
    if (!instance.current && instance.missedOnce) {
      add(instance.group->second.ended.cpuNanoseconds, protocol::counterOf(instance.lastCpu));
      add(instance.group->second.ended.diskBytes, protocol::counterOf(instance.lastDisk));
      add(instance.group->second.ended.gpuNanoseconds, protocol::counterOf(instance.lastGpu));
      it = instances_.erase(it);
      continue;
    }
    if (!instance.current) instance.missedOnce = true;
    ++it;
  }

  for (const auto& [key, instance] : instances_) {
    GroupState& group = instance.group->second;
    group.held = true;
    add(group.live.cpuNanoseconds, protocol::counterOf(instance.lastCpu));
    add(group.live.diskBytes, protocol::counterOf(instance.lastDisk));
    add(group.live.gpuNanoseconds, protocol::counterOf(instance.lastGpu));
  }
  evictIdleGroups(now);
  lastTime_ = now;
}

void ProcessGroups::fold(const CounterRecord& record, std::uint64_t now, const EnergyImpacts& energy,
                         double wallSeconds) {
  auto [found, inserted] = instances_.try_emplace(InstanceKey{record.id, record.start});
  Instance& instance = found->second;
  std::uint64_t since = instance.lastSeen;
  std::uint64_t cpuBefore = protocol::counterOf(instance.lastCpu).value_or(0);
  if (inserted) {
    const ProcessCounters process = protocol::processOf(record);
    InstanceIdentity identity = identityOf_(process);
    GroupKey key{groupName(process, identity.kernelThread, settings_.foldKernelThreads),
                 protocol::visibleName(identity.user)};
    auto [group, created] = groups_.try_emplace(std::move(key));
    if (created) group->second.createdSeconds = wallSeconds;
    instance.group = group;
    since = record.start;  // a new instance's rate is its average since start
    cpuBefore = 0;
  }
  raise(instance.lastCpu, record.cpuNanoseconds);
  raise(instance.lastDisk, record.diskBytes);
  raise(instance.lastGpu, record.gpuNanoseconds);
  const double cpuRate = now > since
                             ? static_cast<double>(protocol::counterOf(instance.lastCpu).value_or(0) - cpuBefore) /
                                   static_cast<double>(now - since)
                             : 0;
  instance.lastSeen = now;
  instance.missedOnce = false;
  const std::optional<double> impact = energy.of(record.id);
  if (!instance.current) {  // a record that stands twice counts once
    GroupState& group = instance.group->second;
    ++group.instances;
    add(group.memory, protocol::counterOf(record.memory));
    if (impact) group.energyImpact = group.energyImpact.value_or(0) + *impact;
  }
  instance.current = true;
  keepIfBusy(record, instance, cpuRate, impact);
}

void ProcessGroups::keepIfBusy(const CounterRecord& record, const Instance& instance, double cpuRate,
                               std::optional<double> energyImpact) {
  if (settings_.topProcesses == 0) return;
  // `busiest_` is a heap whose front is the least busy kept: a record enters only if it is
  // busier than that one, so only the few that do are copied.
  if (busiest_.size() == settings_.topProcesses) {
    const Busy& least = busiest_.front();
    if (!busierRate(cpuRate, record.id, least.cpuRate, least.process.id)) return;
    std::pop_heap(busiest_.begin(), busiest_.end(), busier);
    busiest_.pop_back();
  }
  busiest_.push_back(Busy{protocol::processOf(record), &instance.group->first.user, energyImpact, cpuRate});
  std::push_heap(busiest_.begin(), busiest_.end(), busier);
}

void ProcessGroups::evictIdleGroups(std::uint64_t now) {
  std::vector<std::map<GroupKey, GroupState>::iterator> idle;
  for (auto it = groups_.begin(); it != groups_.end();) {
    GroupState& group = it->second;
    if (group.held) {
      group.idleSince = 0;
    } else {
      if (group.idleSince == 0) group.idleSince = now;
      if (now - group.idleSince >= settings_.retentionNanoseconds) {
        it = groups_.erase(it);
        continue;
      }
      idle.push_back(it);
    }
    ++it;
  }
  if (groups_.size() <= settings_.maxGroups) return;
  std::sort(idle.begin(), idle.end(),
            [](const auto& a, const auto& b) { return a->second.idleSince < b->second.idleSince; });
  for (auto& group : idle) {
    if (groups_.size() <= settings_.maxGroups) break;
    groups_.erase(group);
  }
}

bool ProcessGroups::busier(const Busy& a, const Busy& b) {
  return busierRate(a.cpuRate, a.process.id, b.cpuRate, b.process.id);
}

std::vector<InstanceView> ProcessGroups::top(std::size_t count) const {
  std::vector<InstanceView> views;
  for (std::size_t i = 0; i < busiest_.size() && i < count; ++i) {
    const Busy& busy = busiest_[i];
    views.push_back({&busy.process, busy.user, busy.energyImpact, busy.cpuRate});
  }
  return views;
}

}  // namespace tessary::exporter
