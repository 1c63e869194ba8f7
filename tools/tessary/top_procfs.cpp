/*
 * Reads the machine's and the processes' facts from procfs for the view. Each read stands alone: a
 * failure yields an absent value instead of an error, so a process that ends midway merely lacks
 * its facts. Start times are turned from ticks into nanoseconds, which lets callers compare them
 * with the counters' to recognise an instance.
 */
#include "top_procfs.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "system/procfs_host.h"

namespace tessary::cli {
namespace {

// The most of a command line the view shows: enough for the widest terminal.
constexpr std::size_t commandLineBytes = 4096;

}  // namespace

HostReading readHost(const system::ProcfsRoot& root) {
  HostReading reading;
  if (auto cpus = system::readCpuStat(root)) reading.cpus = std::move(cpus).value();
  if (auto memory = system::readMeminfo(root)) reading.memory = memory.value();
  if (auto load = system::readLoadavg(root)) reading.load = load.value();
  if (auto uptime = system::readUptime(root)) reading.uptimeSeconds = uptime.value();
  return reading;
}

ProcfsFacts::ProcfsFacts(const std::string& procRoot) : root_(procRoot), procRoot_(procRoot) {
  // 100 ticks a second make 10,000,000 ns each, which is also the fallback when sysconf gives no
  // answer.
  const long ticks = ::sysconf(_SC_CLK_TCK);
  // The counters' start times are clock ticks since boot, in nanoseconds.
  tickNanoseconds_ = ticks > 0 ? 1'000'000'000ULL / static_cast<std::uint64_t>(ticks) : 10'000'000ULL;
}

std::optional<ProcessFacts::Stat> ProcfsFacts::stat(std::int32_t pid) {
  Result<system::UniqueFd, system::ReadError> file = root_.openProcessFile(pid, "stat");
  if (!file) return std::nullopt;
  // buffer_ is reused from call to call, so one object must not serve two threads at once.
  const Result<system::StatFields, system::ReadError> fields = system::readStat(file.value().get(), buffer_);
  if (!fields) return std::nullopt;
  // A thread count beyond 32 bits is capped, not wrapped.
  return Stat{fields.value().startTicks * tickNanoseconds_, fields.value().parentPid,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(fields.value().threads, UINT32_MAX)),
              fields.value().state};
}

std::optional<std::string> ProcfsFacts::commandLine(std::int32_t pid) {
  Result<system::ProcessDirectory, system::ReadError> directory = root_.process(pid);
  if (!directory) return std::nullopt;
  Result<system::CommandLine, system::ReadError> line = directory.value().cmdline(commandLineBytes);
  if (!line) return std::nullopt;
  return std::move(line.value().bytes);
}

Owner ProcfsFacts::owner(std::int32_t pid) {
  const Result<std::uint32_t, system::ReadError> uid = system::processOwner(pid, procRoot_);
  // An unreadable owner has no uid, which keeps it apart from uid 0.
  if (!uid) return {std::nullopt, "?"};
  return {uid.value(), names_.nameOf(uid.value())};
}

}  // namespace tessary::cli
