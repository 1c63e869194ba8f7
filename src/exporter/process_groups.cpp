#include "process_groups.h"

#include <algorithm>

#include "protocol/visible_name.h"

namespace tessary::exporter {
namespace {

void raise(std::optional<std::uint64_t>& kept, std::optional<std::uint64_t> seen) {
  if (seen && (!kept || *seen > *kept)) kept = seen;
}

void add(std::optional<std::uint64_t>& sum, std::optional<std::uint64_t> part) {
  if (part) sum = sum.value_or(0) + *part;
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

ProcessGroups::ProcessGroups(GroupSettings settings, IdentityOf identityOf)
    : settings_(settings), identityOf_(std::move(identityOf)) {}

void ProcessGroups::update(CounterSnapshot snapshot, const std::unordered_map<std::int32_t, double>& energy,
                           double wallSeconds) {
  if (lastTime_ != 0 && snapshot.time <= lastTime_) return;
  const std::uint64_t now = snapshot.time;
  latest_ = std::move(snapshot.processes);
  for (auto& [key, instance] : instances_) instance.current = nullptr;

  for (const ProcessCounters& process : latest_) {
    auto [found, inserted] = instances_.try_emplace(InstanceKey{process.id, process.start});
    Instance& instance = found->second;
    std::uint64_t since = instance.lastSeen;
    std::uint64_t cpuBefore = instance.last.cpuNanoseconds.value_or(0);
    if (inserted) {
      InstanceIdentity identity = identityOf_(process);
      GroupKey key{groupName(process, identity.kernelThread, settings_.foldKernelThreads),
                   protocol::visibleName(identity.user)};
      auto [group, created] = groups_.try_emplace(std::move(key));
      if (created) group->second.createdSeconds = wallSeconds;
      instance.group = group;
      since = process.start;  // a new instance's rate is its average since start
      cpuBefore = 0;
    }
    raise(instance.last.cpuNanoseconds, process.cpuNanoseconds);
    raise(instance.last.diskBytes, process.diskBytes);
    raise(instance.last.gpuNanoseconds, process.gpuNanoseconds);
    instance.cpuRate = now > since ? static_cast<double>(instance.last.cpuNanoseconds.value_or(0) - cpuBefore) /
                                         static_cast<double>(now - since)
                                   : 0;
    instance.lastSeen = now;
    instance.missedOnce = false;
    instance.current = &process;
    const auto impact = energy.find(process.id);
    instance.energyImpact = impact == energy.end() ? std::nullopt : std::optional<double>(impact->second);
  }

  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& instance = it->second;
    if (instance.current == nullptr && instance.missedOnce) {
      add(instance.group->second.ended.cpuNanoseconds, instance.last.cpuNanoseconds);
      add(instance.group->second.ended.diskBytes, instance.last.diskBytes);
      add(instance.group->second.ended.gpuNanoseconds, instance.last.gpuNanoseconds);
      it = instances_.erase(it);
      continue;
    }
    if (instance.current == nullptr) instance.missedOnce = true;
    ++it;
  }

  for (auto& [key, group] : groups_) {
    group.live = {};
    group.memory.reset();
    group.energyImpact.reset();
    group.instances = 0;
    group.held = false;
  }
  for (const auto& [key, instance] : instances_) {
    GroupState& group = instance.group->second;
    group.held = true;
    add(group.live.cpuNanoseconds, instance.last.cpuNanoseconds);
    add(group.live.diskBytes, instance.last.diskBytes);
    add(group.live.gpuNanoseconds, instance.last.gpuNanoseconds);
    if (instance.current == nullptr) continue;
    ++group.instances;
    add(group.memory, instance.current->memory);
    if (instance.energyImpact) group.energyImpact = group.energyImpact.value_or(0) + *instance.energyImpact;
  }
  evictIdleGroups(now);
  lastTime_ = now;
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

std::vector<InstanceView> ProcessGroups::top(std::size_t count) const {
  std::vector<InstanceView> views;
  if (count == 0) return views;
  for (const auto& [key, instance] : instances_) {
    if (instance.current == nullptr) continue;
    views.push_back({instance.current, &instance.group->first.user, instance.energyImpact, instance.cpuRate});
  }
  const auto busier = [](const InstanceView& a, const InstanceView& b) {
    if (a.cpuSecondsPerSecond != b.cpuSecondsPerSecond) return a.cpuSecondsPerSecond > b.cpuSecondsPerSecond;
    return a.process->id < b.process->id;
  };
  const std::size_t kept = std::min(count, views.size());
  std::partial_sort(views.begin(), views.begin() + static_cast<std::ptrdiff_t>(kept), views.end(), busier);
  views.resize(kept);
  return views;
}

}  // namespace tessary::exporter
