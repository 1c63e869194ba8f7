#pragma once
// Typed parsers of the procfs files about the whole machine: the CPU times of `/proc/stat`,
// `/proc/meminfo`, `/proc/loadavg` and `/proc/uptime`, and their reads through a ProcfsRoot.
// Pure functions on the text like those of procfs_parse.h: nothing where the text cannot be
// what the kernel writes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "system/file_read.h"

namespace tessary::system {

class ProcfsRoot;

// One "cpu" line of `/proc/stat`, in clock ticks since boot. The kernel counts guest time
// inside user (and guest_nice inside nice) as well, so `total()` leaves both out.
struct CpuTimes {
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  std::uint64_t guest = 0, guestNice = 0;

  std::uint64_t total() const;
  std::uint64_t idleAll() const { return idle + iowait; }
};

struct NumberedCpu {
  std::uint32_t number = 0;  // N of "cpuN"; offline CPUs have no line, so the numbers may skip
  CpuTimes times;
};

struct CpuStat {
  CpuTimes all;  // the "cpu" line: every CPU together
  std::vector<NumberedCpu> cpus;
};
// Nothing without the "cpu" line or where a cpu line holds fewer than its first four figures
// (older kernels write fewer than ten; those missing count 0).
std::optional<CpuStat> parseCpuStat(std::string_view text);

// `/proc/meminfo`, bytes.
struct MemoryInfo {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::optional<std::uint64_t> available;  // "MemAvailable:", Linux 3.14 and later
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  std::uint64_t reclaimable = 0;  // "SReclaimable:": slab the kernel gives back under pressure
  std::uint64_t shared = 0;       // "Shmem:", also counted in "Cached:"
  std::uint64_t swapTotal = 0;
  std::uint64_t swapFree = 0;

  // What programs hold: the total less what could be had at once. Without "MemAvailable:",
  // free memory, buffers and the page cache that is not shared memory count as available.
  std::uint64_t used() const;
  // Buffers and the reclaimable caches: in use, but given back when programs need it.
  std::uint64_t cache() const;
  std::uint64_t swapUsed() const { return swapTotal > swapFree ? swapTotal - swapFree : 0; }
};
// Nothing without "MemTotal:".
std::optional<MemoryInfo> parseMeminfo(std::string_view text);

// `/proc/loadavg`: "0.52 0.58 0.59 2/1234 5678".
struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
  std::uint32_t runnable = 0;  // tasks runnable now (threads, this one included)
  std::uint32_t tasks = 0;     // every task (threads)
};
std::optional<LoadAverage> parseLoadavg(std::string_view text);

// `/proc/uptime`: seconds since boot (its first figure).
std::optional<double> parseUptime(std::string_view text);

Result<CpuStat, ReadError> readCpuStat(const ProcfsRoot& root);
Result<MemoryInfo, ReadError> readMeminfo(const ProcfsRoot& root);
Result<LoadAverage, ReadError> readLoadavg(const ProcfsRoot& root);
Result<double, ReadError> readUptime(const ProcfsRoot& root);

}  // namespace tessary::system
