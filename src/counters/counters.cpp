#include "counters/counters.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "protocol/utf8_text.h"

namespace tessary::counters {
namespace {

// The bytes of a fixed-width field up to its first NUL, or all of them when it has none.
std::string_view untilNul(const char* field, std::size_t width) {
  const auto* end = static_cast<const char*>(std::memchr(field, '\0', width));
  return std::string_view(field, end ? static_cast<std::size_t>(end - field) : width);
}

// The text after the last "/", trailing "/" characters ignored.
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::int32_t> listProcesses(platform::ProcessInfo& processes) {
  const int count = processes.listAllPids(nullptr, 0);
  // Beyond this the size in bytes would not fit the listing call's signed 32-bit argument.
  constexpr int largestCount = 536'870'847;
  if (count <= 0 || count > largestCount) return {};
  const int capacity = count + Counters::spareListEntries;
  std::vector<std::int32_t> pids(static_cast<std::size_t>(capacity), 0);
  const int listed = processes.listAllPids(pids.data(), capacity * static_cast<int>(sizeof(std::int32_t)));
  if (listed <= 0) return {};
  pids.resize(static_cast<std::size_t>(std::min(listed, capacity)));
  return pids;
}

}  // namespace

std::size_t Counters::KeyHash::operator()(const Key& key) const {
  std::size_t hash = std::hash<std::int32_t>{}(key.id);
  hash ^= std::hash<std::uint64_t>{}(key.start) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  hash ^= std::hash<std::uint64_t>{}(key.programMark) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  return hash;
}

std::optional<std::string> Counters::executableNameExtending(std::int32_t pid, const std::string& name) {
  std::vector<char> path(platform::maximumPathBytes, '\0');
  if (processes_.pidPath(pid, path.data(), static_cast<std::uint32_t>(path.size())) <= 0) return std::nullopt;
  const std::string decodedPath = protocol::utf8Decoded(untilNul(path.data(), path.size()));
  const std::string_view component = lastPathComponent(decodedPath);
  if (component.size() <= name.size() || !protocol::hasCharacterPrefix(component, name)) return std::nullopt;
  return std::string(component);
}

std::optional<Counters::Identity> Counters::queryIdentity(std::int32_t pid) {
  platform::ProcBsdInfo info{};
  if (processes_.pidBsdInfo(pid, info) != static_cast<int>(sizeof(platform::ProcBsdInfo))) return std::nullopt;
  Identity identity;
  identity.name = protocol::utf8Decoded(untilNul(info.pbi_name.data(), info.pbi_name.size()));
  if (identity.name.empty()) identity.name = protocol::utf8Decoded(untilNul(info.pbi_comm.data(), info.pbi_comm.size()));
  if (identity.name.size() >= possiblyCutNameBytes) identity.executableName = executableNameExtending(pid, identity.name);
  return identity;
}

const Counters::Identity* Counters::resolveIdentity(std::int32_t pid, const Key& key, IdentityMap& fresh) {
  // The last sample's map is dropped whole at the end of this one, so its entry moves over
  // as it is (no allocation per cached process); a pid listed twice finds it gone and is
  // queried again.
  if (IdentityMap::node_type cached = identities_.extract(key)) {
    auto [position, inserted, unused] = fresh.insert(std::move(cached));
    if (!inserted) position->second = std::move(unused.mapped());
    return &position->second;
  }
  std::optional<Identity> identity = queryIdentity(pid);
  if (!identity) return nullptr;
  return &fresh.insert_or_assign(key, std::move(*identity)).first->second;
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

protocol::CounterSnapshot Counters::takeSnapshot(std::uint32_t userID) {
  std::lock_guard guard(lock_);
  protocol::CounterSnapshot snapshot;
  snapshot.time = uptime_.now();
  IdentityMap fresh;
  const std::vector<std::int32_t> pids = listProcesses(processes_);
  fresh.reserve(pids.size());
  snapshot.processes.reserve(pids.size());
  for (const std::int32_t pid : pids) {
    platform::RusageInfo usage{};
    if (processes_.pidRusage(pid, usage) != 0) continue;
    const std::uint64_t start = uptime_.nanoseconds(usage.ri_proc_start_abstime);
    const Identity* identity = resolveIdentity(pid, Key{pid, start, usage.programMark}, fresh);
    if (!identity) continue;
    if (!visibleTo(usage.ownerUserID, userID)) continue;
    protocol::ProcessCounters process;
    process.id = pid;
    process.start = start;
    process.name = identity->name;
    process.executableName = identity->executableName;
    process.cpuNanoseconds = uptime_.nanoseconds(usage.ri_user_time + usage.ri_system_time);
    process.memory = usage.ri_phys_footprint;
    if (usage.ri_diskio_readable) process.diskBytes = usage.ri_diskio_bytesread + usage.ri_diskio_byteswritten;
    process.gpuNanoseconds = gpuNanoseconds(pid);
    snapshot.processes.push_back(std::move(process));
  }
  identities_ = std::move(fresh);
  releaseMemoryAfterShrink(pids.size());
  return snapshot;
}

void Counters::releaseMemoryAfterShrink(std::size_t listed) {
  if (memoryRelease_ != nullptr && listed * 2 < largestListed_) {
    // The last sample's map is gone by now, so what the larger samples needed is free.
    memoryRelease_->releaseFreeMemory();
    largestListed_ = listed;
  }
  largestListed_ = std::max(largestListed_, listed);
}

}  // namespace tessary::counters
