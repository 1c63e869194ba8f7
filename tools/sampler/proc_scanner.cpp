#include "proc_scanner.h"

#include <algorithm>

#include "system/descriptor_limit.h"

namespace tessary::sampler {
namespace {

// Two descriptors a kept process, after a margin for everything else.
constexpr std::size_t reservedDescriptors = 64;
constexpr std::size_t descriptorsPerProcess = 2;

}  // namespace

ProcScanner::ProcScanner(const std::string& procRoot, std::size_t keptLimit) : root_(procRoot), keptLimit_(keptLimit) {
  (void)system::raiseDescriptorLimit();
  keptLimit_ = std::min(keptLimit_, system::keptEntriesWithinLimit(reservedDescriptors, descriptorsPerProcess));
}

ProcScanner::~ProcScanner() = default;  // every entry closes its own descriptors

void ProcScanner::close(Entry& entry) {
  if (entry.statFd) --kept_;
  entry.statFd.reset();
  entry.schedstatFd.reset();
}

bool ProcScanner::read(std::int32_t pid, Entry& entry, ProcessTimes& times, bool keep) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool opened = !entry.statFd;
    if (opened) {
      entry.statFd = system::openedOrNone(root_.openProcessFile(pid, "stat"));
      if (!entry.statFd) return false;
      ++kept_;
      entry.schedstatFd = system::openedOrNone(root_.openProcessFile(pid, "schedstat"));
      times.isNew = entry.generation == 0;
    }
    const Result<system::StatFields, system::ReadError> stat = system::readStat(entry.statFd.get(), buffer_);
    if (!stat && stat.error() != system::ReadError::malformed) {
      // The process behind the kept descriptor is gone; a new one may have its pid.
      close(entry);
      entry.generation = 0;
      if (opened) return false;
      continue;
    }
    if (!stat) {
      close(entry);
      return false;
    }
    times.name = stat.value().comm;
    times.cpuTicks = stat.value().userTicks + stat.value().systemTicks;
    times.timesScheduled = 0;
    if (entry.schedstatFd) {
      const Result<system::SchedstatFields, system::ReadError> schedstat =
          system::readSchedstat(entry.schedstatFd.get(), buffer_);
      if (schedstat.ok()) times.timesScheduled = schedstat.value().timeslices;
    }
    if (!keep) close(entry);
    return true;
  }
  return false;
}

std::vector<ProcessTimes> ProcScanner::scan() {
  ++generation_;
  std::vector<ProcessTimes> result;
  result.reserve(entries_.size() + 64);
  if (!root_.listProcesses(listed_).ok()) return result;
  for (const std::int32_t pid : listed_) {
    auto [position, added] = entries_.try_emplace(pid);
    Entry& entry = position->second;
    ProcessTimes times;
    times.pid = pid;
    const bool keep = static_cast<bool>(entry.statFd) || kept_ < keptLimit_;
    if (read(pid, entry, times, keep)) {
      const auto since = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
      times.cpuTicksDelta = times.isNew ? times.cpuTicks : since(times.cpuTicks, entry.lastCpuTicks);
      times.timesScheduledDelta =
          times.isNew ? times.timesScheduled : since(times.timesScheduled, entry.lastTimesScheduled);
      entry.lastCpuTicks = times.cpuTicks;
      entry.lastTimesScheduled = times.timesScheduled;
      entry.generation = generation_;
      result.push_back(std::move(times));
    }
  }
  // Processes no longer listed: give their descriptors back.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.generation != generation_) {
      close(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace tessary::sampler
