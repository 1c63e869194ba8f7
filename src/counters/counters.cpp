#include "counters/counters.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::counters {
namespace {

// Into `pids`, whose room is kept from sample to sample.
void listProcesses(platform::ProcessInfo& processes, std::vector<std::int32_t>& pids) {
  pids.clear();
  const int count = processes.listAllPids(nullptr, 0);
  // Beyond this the size in bytes would not fit the listing call's signed 32-bit argument.
  constexpr int largestCount = 536'870'847;
  if (count <= 0 || count > largestCount) return;
  const int capacity = count + Counters::spareListEntries;
  pids.resize(static_cast<std::size_t>(capacity), 0);
  const int listed = processes.listAllPids(pids.data(), capacity * static_cast<int>(sizeof(std::int32_t)));
  pids.resize(listed <= 0 ? 0 : static_cast<std::size_t>(std::min(listed, capacity)));
}

// Room kept from a larger sample goes once the processes fill less than a quarter of it.
template <class Storage>
void dropIfOversized(Storage& storage, std::size_t needed) {
  if (needed * 4 < storage.capacity()) Storage().swap(storage);
}

template <std::size_t Width>
std::string_view fieldBytes(const std::array<char, Width>& field) {
  return std::string_view(field.data(), field.size());
}

bool visibleToAny(std::uint32_t ownerUserID, std::span<const std::uint32_t> userIDs) {
  return std::any_of(userIDs.begin(), userIDs.end(), [ownerUserID](std::uint32_t userID) {
    return platform::AccountRanges::visibleTo(ownerUserID, userID);
  });
}

// Room for the names of a sample, reserved up front: most command names are shorter.
constexpr std::size_t averageNameBytes = 16;

}  // namespace

std::optional<Counters::CachedIdentity> Counters::queryIdentity(std::int32_t pid, const platform::RusageInfo& usage) {
  platform::ProcBsdInfo info{};
  if (processes_.pidBsdInfo(pid, info) != static_cast<int>(sizeof(platform::ProcBsdInfo))) return std::nullopt;
  CachedIdentity cached;
  cached.programMark = usage.programMark;
  Identity& identity = cached.identity;
  identity.name = nameFromFields(fieldBytes(info.pbi_name), fieldBytes(info.pbi_comm));
  if (identity.name.size() >= possiblyCutNameBytes) {
    std::vector<char> path(platform::maximumPathBytes, '\0');
    if (processes_.pidPath(pid, path.data(), static_cast<std::uint32_t>(path.size())) > 0) {
      identity.executableName = executableNameExtending(std::string_view(path.data(), path.size()), identity.name);
    }
  }
  cached.longNameWanted = names_ != nullptr && untilNul(fieldBytes(info.pbi_name)).empty() &&
                          names_->wantsLongName(untilNul(fieldBytes(info.pbi_comm)));
  return cached;
}

void Counters::askForLongName(const Key& key, const platform::RusageInfo& usage, CachedIdentity& cached) {
  if (names_ == nullptr || !cached.longNameWanted) return;
  if (cached.longNameReads >= maximumLongNameReads) {
    cached.longNameWanted = false;  // the command name stands until the instance ends
    return;
  }
  if (cached.longNameRetryAt != 0 && uptime_.now() < cached.longNameRetryAt) return;
  const NameResolver::Request request{key, usage.ri_proc_start_abstime, cached.programMark, usage.ownerUserID};
  if (!names_->submit(request)) return;  // already under way, or the queue is full: asked again next time
  ++cached.longNameReads;
  askedForNames_ = true;
}

bool Counters::takeLongNames(IdentityMap& identities) {
  if (names_ == nullptr) return false;
  bool changed = false;
  for (NameResolver::Outcome& outcome : names_->collect()) {
    CachedIdentity* found = identities.find(outcome.key);
    if (found == nullptr) continue;  // ended, or left out of the last sample
    CachedIdentity& cached = *found;
    // A read asked for under another mark describes a program or name the instance has left.
    if (!cached.longNameWanted || outcome.programMark != cached.programMark) continue;
    switch (outcome.status) {
      case NameResolver::Status::named:
        cached.longNameWanted = false;
        if (!outcome.identity.name.empty() && outcome.identity != cached.identity) {
          cached.identity = std::move(outcome.identity);
          changed = true;
        }
        break;
      case NameResolver::Status::failed:
        cached.longNameWanted = false;  // the command name stands
        break;
      case NameResolver::Status::overdue: cached.longNameRetryAt = uptime_.now() + longNameRetryNanoseconds; break;
    }
  }
  return changed;
}

void Counters::refreshIdentity(std::int32_t pid, const Key& key, const platform::RusageInfo& usage,
                               CachedIdentity& cached) {
  if (cached.programMark != usage.programMark && cached.remakes < maximumRemakes) {
    // Another program, or another name: made again, a bounded number of times. Should the
    // query fail, the identity it had stands, and the attempt still counts.
    std::optional<CachedIdentity> remade = queryIdentity(pid, usage);
    const std::uint8_t remakes = static_cast<std::uint8_t>(cached.remakes + 1);
    const std::uint8_t reads = cached.longNameReads;
    if (remade) cached = std::move(*remade);
    cached.programMark = usage.programMark;
    cached.remakes = remakes;
    cached.longNameReads = reads;
  }
  askForLongName(key, usage, cached);
}

Counters::CachedIdentity* Counters::cachedIdentity(std::int32_t pid, const Key& key,
                                                   const platform::RusageInfo& usage) {
  if (CachedIdentity* cached = identities_.visit(key)) {
    refreshIdentity(pid, key, usage, *cached);
    return cached;
  }
  std::optional<CachedIdentity> made = queryIdentity(pid, usage);
  if (!made) return nullptr;
  CachedIdentity& stored = identities_.add(key, std::move(*made));
  askForLongName(key, usage, stored);
  return &stored;
}

const Counters::Identity* Counters::resolveIdentity(std::int32_t pid, const Key& key, const platform::RusageInfo& usage,
                                                    IdentityMap& fresh) {
  // The last sample's entry moves over as it is; a pid resolved twice finds it gone and is
  // queried again.
  std::optional<CachedIdentity> cached = identities_.take(key);
  if (cached) {
    refreshIdentity(pid, key, usage, *cached);
  } else {
    cached = queryIdentity(pid, usage);
    if (!cached) return nullptr;
    askForLongName(key, usage, *cached);
  }
  CachedIdentity& stored = fresh[key];
  stored = std::move(*cached);
  return &stored.identity;
}

std::optional<std::uint64_t> Counters::gpuNanoseconds(std::int32_t pid) {
  platform::TaskNamePort port = 0;
  if (processes_.taskNameForPid(pid, port) != platform::kernSuccess || port == 0) return std::nullopt;
  platform::TaskPowerInfoV2 power{};
  std::uint32_t words = platform::TaskPowerInfoV2::wordCount;
  const int result = processes_.taskPowerInfo(port, power, words);
  (void)processes_.portDeallocate(port);
  if (result != platform::kernSuccess || words < platform::TaskPowerInfoV2::gpuWordsNeeded) return std::nullopt;
  return power.taskGpuUtilisation();
}

Counters::Sample Counters::takeSample(std::span<const std::uint32_t> userIDs) {
  std::lock_guard guard(lock_);
  Sample sample;
  sample.time = uptime_.now();
  (void)takeLongNames(identities_);
  askedForNames_ = false;
  // The cache is swept: what this sample does not visit goes at its end.
  identities_.beginSweep();
  listProcesses(processes_, pids_);
  const std::vector<std::int32_t>& pids = pids_;
  // The last walk's storage, given back by its run, serves this one.
  dropIfOversized(spareProcesses_, pids.size());
  dropIfOversized(spareText_, pids.size() * averageNameBytes);
  sample.processes.swap(spareProcesses_);
  sample.processes.clear();
  sample.text.swap(spareText_);
  sample.text.clear();
  sample.processes.reserve(pids.size());
  sample.text.reserve(pids.size() * averageNameBytes);
  // Visible processes shown by their command name while their long name is being read, and
  // where they are in the sample.
  std::vector<Key> awaitingNames;
  std::vector<std::size_t> awaitingAt;
  for (const std::int32_t pid : pids) {
    platform::RusageInfo usage{};
    if (processes_.pidRusage(pid, usage) != 0) continue;
    const std::uint64_t start = uptime_.nanoseconds(usage.ri_proc_start_abstime);
    const Key key{pid, start};
    const CachedIdentity* cached = cachedIdentity(pid, key, usage);
    if (!cached) continue;
    if (!visibleToAny(usage.ownerUserID, userIDs)) continue;
    if (cached->longNameWanted) {
      awaitingNames.push_back(key);
      awaitingAt.push_back(sample.processes.size());
    }
    Sample::Process& process = sample.processes.emplace_back();
    process.ownerUserID = usage.ownerUserID;
    process.id = pid;
    process.start = start;
    sample.setNames(process, cached->identity);
    process.cpuNanoseconds = uptime_.nanoseconds(usage.ri_user_time + usage.ri_system_time);
    process.memory = usage.ri_phys_footprint;
    if (usage.ri_diskio_readable) process.diskBytes = usage.ri_diskio_bytesread + usage.ri_diskio_byteswritten;
    if (const std::optional<std::uint64_t> gpu = gpuNanoseconds(pid)) process.gpuNanoseconds = *gpu;
  }
  identities_.endSweep();
  // The reads asked for now ran alongside the walk; what comes in a few milliseconds more is
  // shown now rather than a sample later. Only what some requester sees is waited for.
  if (askedForNames_ && !awaitingNames.empty()) {
    (void)names_->awaitNames(awaitingNames);
    if (takeLongNames(identities_)) {
      for (std::size_t i = 0; i < awaitingNames.size(); ++i) {
        if (const CachedIdentity* cached = identities_.find(awaitingNames[i])) {
          sample.setNames(sample.processes[awaitingAt[i]], cached->identity);
        }
      }
    }
  }
  releaseMemoryAfterShrink(pids.size());
  return sample;
}

void Counters::Sample::setNames(Process& process, const Identity& identity) {
  // A name taken up late is appended: the bytes it replaces stay, for the few names awaited.
  process.nameAt = text.size();
  process.nameBytes = static_cast<std::uint32_t>(identity.name.size());
  text += identity.name;
  process.executableBytes = 0;
  if (identity.executableName) {
    process.executableBytes = static_cast<std::uint32_t>(identity.executableName->size());
    text += *identity.executableName;
  }
}

protocol::CounterRecord Counters::Sample::record(const Process& process) const {
  const std::string_view names(text.data() + process.nameAt, process.nameBytes + process.executableBytes);
  return protocol::CounterRecord{process.id,
                                 process.start,
                                 process.cpuNanoseconds,
                                 process.memory,
                                 process.diskBytes,
                                 process.gpuNanoseconds,
                                 names.substr(0, process.nameBytes),
                                 names.substr(process.nameBytes)};
}

protocol::CounterSnapshot Counters::Sample::snapshotFor(std::uint32_t userID) const {
  protocol::CounterSnapshot snapshot;
  snapshot.time = time;
  for (const Process& process : processes) {
    if (platform::AccountRanges::visibleTo(process.ownerUserID, userID)) {
      snapshot.processes.push_back(protocol::processOf(record(process)));
    }
  }
  return snapshot;
}

Bytes Counters::Sample::encodedFor(std::uint32_t userID) const {
  std::size_t size = 0;
  for (const Process& process : processes) {
    if (!platform::AccountRanges::visibleTo(process.ownerUserID, userID)) continue;
    const protocol::CounterRecord shown = record(process);
    size += protocol::CounterSnapshotWriter::recordBytes(shown.name, shown.executableName);
  }
  protocol::CounterSnapshotWriter writer(time, size);
  for (const Process& process : processes) {
    if (platform::AccountRanges::visibleTo(process.ownerUserID, userID)) writer.add(record(process));
  }
  return std::move(writer).finish();
}

void Counters::recycle(Sample&& sample) {
  std::lock_guard guard(lock_);
  if (sample.processes.capacity() > spareProcesses_.capacity()) spareProcesses_.swap(sample.processes);
  if (sample.text.capacity() > spareText_.capacity()) spareText_.swap(sample.text);
}

protocol::CounterSnapshot Counters::takeSnapshot(std::uint32_t userID) {
  const std::uint32_t requesters[] = {userID};
  return takeSample(requesters).snapshotFor(userID);
}

void Counters::releaseMemoryAfterShrink(std::size_t listed) {
  if (memoryRelease_ != nullptr && listed * 2 < largestListed_) {
    // The cache has let go of what the larger samples needed, so that room is free.
    memoryRelease_->releaseFreeMemory();
    largestListed_ = listed;
  }
  largestListed_ = std::max(largestListed_, listed);
}

}  // namespace tessary::counters
