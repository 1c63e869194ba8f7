#include "counters/counters.h"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::counters {
namespace {

template <std::size_t Width>
std::string_view fieldBytes(const std::array<char, Width>& field) {
  return std::string_view(field.data(), field.size());
}

bool visibleToAny(std::uint32_t ownerUserID, std::span<const std::uint32_t> userIDs) {
  return std::any_of(userIDs.begin(), userIDs.end(), [ownerUserID](std::uint32_t userID) {
    return platform::AccountRanges::visibleTo(ownerUserID, userID);
  });
}

bool keyBefore(const ProcessKey& a, const ProcessKey& b) { return a.id != b.id ? a.id < b.id : a.start < b.start; }

// What a reply reserves per process of the last sample: a record and a longer name than most.
// Room not written is address space only once a reply is large enough to be mapped on its own,
// while growing a reply past its room would hold it twice for the copy.
constexpr std::size_t roomPerProcess = protocol::CounterSnapshot::minimumRecordSize + 64;
// And for processes started since.
constexpr std::size_t spareProcesses = 64;

protocol::CounterRecord recordOf(std::int32_t pid, std::uint64_t start, const platform::RusageInfo& usage,
                                 std::uint64_t cpuNanoseconds, std::optional<std::uint64_t> gpu,
                                 const Identity& identity) {
  protocol::CounterRecord record;
  record.id = pid;
  record.start = start;
  record.cpuNanoseconds = cpuNanoseconds;
  record.memory = usage.ri_phys_footprint;
  record.diskBytes = usage.ri_diskio_readable ? usage.ri_diskio_bytesread + usage.ri_diskio_byteswritten
                                              : protocol::CounterSnapshot::absentMarker;
  record.gpuNanoseconds = gpu.value_or(protocol::CounterSnapshot::absentMarker);
  record.name = identity.name();
  record.executableName = identity.executableName().value_or(std::string_view());
  return record;
}

// `reply` written again with the names that `identities` now hold for the instances in
// `renamed` (sorted); every other record as it was.
Bytes withNewNames(const Bytes& reply, std::span<const ProcessKey> renamed, const IdentityMap& identities) {
  std::optional<protocol::CounterSnapshotReader> reader = protocol::CounterSnapshotReader::open(reply);
  if (!reader) return reply;
  protocol::CounterSnapshotWriter writer(reader->time(), reply.size());
  while (const protocol::CounterRecord* record = reader->next()) {
    protocol::CounterRecord shown = *record;
    const ProcessKey key{record->id, record->start};
    if (std::binary_search(renamed.begin(), renamed.end(), key, keyBefore)) {
      if (const CachedIdentity* cached = identities.find(key)) {
        shown.name = cached->identity.name();
        shown.executableName = cached->identity.executableName().value_or(std::string_view());
      }
    }
    writer.add(shown);
  }
  return std::move(writer).finish();
}

}  // namespace

std::optional<Counters::CachedIdentity> Counters::queryIdentity(std::int32_t pid, const platform::RusageInfo& usage) {
  platform::ProcBsdInfo info{};
  if (processes_.pidBsdInfo(pid, info) != static_cast<int>(sizeof(platform::ProcBsdInfo))) return std::nullopt;
  CachedIdentity cached;
  cached.programMark = usage.programMark;
  const std::string name = nameFromFields(fieldBytes(info.pbi_name), fieldBytes(info.pbi_comm));
  std::optional<std::string> executableName;
  if (name.size() >= possiblyCutNameBytes) {
    std::vector<char> path(platform::maximumPathBytes, '\0');
    if (processes_.pidPath(pid, path.data(), static_cast<std::uint32_t>(path.size())) > 0) {
      executableName = executableNameExtending(std::string_view(path.data(), path.size()), name);
    }
  }
  cached.identity = Identity(name, executableName);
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

bool Counters::takeLongNames(IdentityMap& identities, std::vector<Key>* renamed) {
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
        if (!outcome.identity.name().empty() && outcome.identity != cached.identity) {
          cached.identity = std::move(outcome.identity);
          changed = true;
          if (renamed != nullptr) renamed->push_back(outcome.key);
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
  sample.userIDs.assign(userIDs.begin(), userIDs.end());
  (void)takeLongNames(identities_);
  askedForNames_ = false;
  std::vector<protocol::CounterSnapshotWriter> writers;
  writers.reserve(userIDs.size());
  for (std::size_t i = 0; i < userIDs.size(); ++i) {
    writers.emplace_back(sample.time, (lastListed_ + spareProcesses) * roomPerProcess);
  }
  // Visible processes shown by their command name while their long name is being read.
  std::vector<Key> awaitingNames;
  std::size_t listed = 0;
  // The cache is swept: what this sample does not visit goes at its end.
  identities_.beginSweep();
  processes_.forEachProcess([&](std::int32_t pid, const platform::RusageInfo& usage) {
    ++listed;
    const std::uint64_t start = uptime_.nanoseconds(usage.ri_proc_start_abstime);
    const Key key{pid, start};
    const CachedIdentity* cached = cachedIdentity(pid, key, usage);
    if (!cached || !visibleToAny(usage.ownerUserID, userIDs)) return;
    if (cached->longNameWanted) awaitingNames.push_back(key);
    const protocol::CounterRecord record =
        recordOf(pid, start, usage, uptime_.nanoseconds(usage.ri_user_time + usage.ri_system_time), gpuNanoseconds(pid),
                 cached->identity);
    for (std::size_t i = 0; i < userIDs.size(); ++i) {
      if (platform::AccountRanges::visibleTo(usage.ownerUserID, userIDs[i])) writers[i].add(record);
    }
  });
  identities_.endSweep();
  sample.replies.reserve(writers.size());
  for (protocol::CounterSnapshotWriter& writer : writers) sample.replies.push_back(std::move(writer).finish());
  // The reads asked for now ran alongside the walk; what comes in a few milliseconds more is
  // shown now rather than a sample later. Only what some requester sees is waited for; the
  // few replies that show one of those are written again with it.
  if (askedForNames_ && !awaitingNames.empty()) {
    (void)names_->awaitNames(awaitingNames);
    std::vector<Key> renamed;
    if (takeLongNames(identities_, &renamed)) {
      std::sort(renamed.begin(), renamed.end(), keyBefore);
      for (Bytes& reply : sample.replies) reply = withNewNames(reply, renamed, identities_);
    }
  }
  lastListed_ = listed;
  releaseMemoryAfterShrink(listed);
  return sample;
}

Bytes Counters::Sample::takeReply(std::uint32_t userID) {
  for (std::size_t i = 0; i < userIDs.size() && i < replies.size(); ++i) {
    if (userIDs[i] == userID && !replies[i].empty()) return std::move(replies[i]);
  }
  return protocol::CounterSnapshotWriter(time, 0).finish();
}

protocol::CounterSnapshot Counters::Sample::snapshotFor(std::uint32_t userID) const {
  for (std::size_t i = 0; i < userIDs.size() && i < replies.size(); ++i) {
    if (userIDs[i] != userID) continue;
    if (std::optional<protocol::CounterSnapshot> decoded = protocol::CounterSnapshot::decoded(replies[i])) {
      return std::move(*decoded);
    }
  }
  protocol::CounterSnapshot empty;
  empty.time = time;
  return empty;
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
