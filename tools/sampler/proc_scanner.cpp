#include "proc_scanner.h"

#include <time.h>

#include <algorithm>

#include "system/descriptor_limit.h"

namespace tessary::sampler {
namespace {

// Descriptors left to everything else: standard streams, the powercap files, the directory
// and file a thread read opens for a moment.
constexpr std::size_t reservedDescriptors = 64;

// Linux's clock id of a process's CPU-time clock, summed over its threads: the pid, inverted,
// above the three low bits that choose the clock (2: the scheduler's runtime). This is what
// clock_getcpuclockid gives, without the extra call it makes to check the pid.
clockid_t processClock(std::int32_t pid) {
  constexpr clockid_t schedulerClock = 2;
  return static_cast<clockid_t>((~static_cast<unsigned>(pid) << 3) | schedulerClock);
}

}  // namespace

std::optional<std::uint64_t> processCpuNanoseconds(std::int32_t pid) {
  timespec time{};
  if (::clock_gettime(processClock(pid), &time) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

ProcScanner::ProcScanner(ScannerOptions options) : options_(std::move(options)), root_(options_.procRoot) {
  (void)system::raiseDescriptorLimit();
  keptLimit_ = std::min(options_.keptDescriptors, system::keptEntriesWithinLimit(reservedDescriptors, 1));
}

void ProcScanner::dropDescriptor(Entry& entry) {
  if (!entry.stat) return;
  entry.stat.reset();
  --kept_;
}

std::optional<system::StatFields> ProcScanner::readStat(std::int32_t pid, Entry& entry) {
  if (entry.stat) {
    Result<system::StatFields, system::ReadError> stat = system::readStat(entry.stat.get(), buffer_);
    if (stat) return std::move(stat).value();
    // The process behind the kept descriptor is gone; another may have its pid by now.
    dropDescriptor(entry);
    entry.generation = 0;
    if (stat.error() == system::ReadError::malformed) return std::nullopt;
  }
  system::UniqueFd file = system::openedOrNone(root_.openProcessFile(pid, "stat"));
  if (!file) return std::nullopt;
  Result<system::StatFields, system::ReadError> stat = system::readStat(file.get(), buffer_);
  if (!stat) return std::nullopt;
  if (kept_ < keptLimit_) {
    entry.stat = std::move(file);
    ++kept_;
  }
  return std::move(stat).value();
}

std::uint64_t ProcScanner::wakeupsSince(std::int32_t pid, std::uint64_t threadCount, Entry& entry) {
  threadsNow_.clear();
  const auto add = [&](Result<system::UniqueFd, system::ReadError> opened, std::int32_t tid) {
    const system::UniqueFd file = system::openedOrNone(std::move(opened));
    if (!file) return;  // a thread that has just ended
    const Result<system::SchedstatFields, system::ReadError> schedstat = system::readSchedstat(file.get(), buffer_);
    if (schedstat) threadsNow_.emplace_back(tid, schedstat.value().timeslices);
  };
  if (threadCount <= 1) {
    // The main thread is the only one: its file sits in the process's own directory.
    add(root_.openProcessFile(pid, "schedstat"), pid);
  } else {
    const system::UniqueFd tasks = system::openedOrNone(root_.openProcessFile(pid, "task"));
    if (tasks && system::listNumberedEntries(tasks.get(), tids_).ok()) {
      for (const std::int32_t tid : tids_) {
        const std::string name = std::to_string(tid) + "/schedstat";
        add(system::openFileAt(tasks.get(), name.c_str()), tid);
      }
    }
  }
  std::sort(threadsNow_.begin(), threadsNow_.end());
  // A thread not seen before started since then (or with the process): all of its count is new.
  std::uint64_t wakeups = 0;
  auto before = entry.threads.begin();
  for (const auto& [tid, count] : threadsNow_) {
    while (before != entry.threads.end() && before->first < tid) ++before;
    const bool known = before != entry.threads.end() && before->first == tid;
    wakeups += known ? (count > before->second ? count - before->second : 0) : count;
  }
  entry.threads.swap(threadsNow_);
  return wakeups;
}

std::vector<ProcessActivity> ProcScanner::scan() {
  ++generation_;
  std::vector<ProcessActivity> result;
  result.reserve(entries_.size() + 64);
  if (!root_.listProcesses(listed_).ok()) return result;
  for (const std::int32_t pid : listed_) {
    Entry& entry = entries_[pid];
    std::optional<system::StatFields> stat = readStat(pid, entry);
    if (!stat) continue;  // left for the sweep below
    const std::optional<std::uint64_t> cpu = options_.cpuClock(pid);
    if (!cpu) {
      entry.generation = 0;
      continue;
    }
    // The same instance has the same start time, and its CPU time never runs backwards.
    const bool sameInstance =
        entry.generation != 0 && stat->startTicks == entry.startTicks && *cpu >= entry.cpuNanoseconds;
    if (!sameInstance) {
      entry.startTicks = stat->startTicks;
      entry.cpuNanoseconds = 0;
      entry.threads.clear();
    }
    ProcessActivity activity;
    activity.pid = pid;
    activity.name = std::move(stat->comm);
    activity.isNew = !sameInstance;
    activity.cpuNanoseconds = *cpu - entry.cpuNanoseconds;
    // No thread of it ran unless its CPU time moved: nothing woke, nothing to read.
    if (!sameInstance || activity.cpuNanoseconds > 0) activity.wakeups = wakeupsSince(pid, stat->threads, entry);
    entry.cpuNanoseconds = *cpu;
    entry.generation = generation_;
    result.push_back(std::move(activity));
  }
  // Processes no longer listed, or no longer readable: their descriptors go back.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.generation != generation_) {
      dropDescriptor(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace tessary::sampler
