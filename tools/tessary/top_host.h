#pragma once
// The machine as the header shows it: what its procfs files said at one refresh, the CPUs'
// use between two refreshes, and the recent history of each meter.
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "system/procfs_host.h"
#include "top_history.h"

namespace tessary::cli {

struct HostReading {
  std::optional<system::CpuStat> cpus;
  std::optional<system::MemoryInfo> memory;
  std::optional<system::LoadAverage> load;
  std::optional<double> uptimeSeconds;
};

// Fractions of the time between two readings. Interrupts count as system time; waiting for
// I/O is idle time (a CPU waiting is free for other work), shown apart in the detail only.
struct CpuShare {
  double nice = 0, user = 0, system = 0, steal = 0, wait = 0;
  double busy() const { return nice + user + system + steal; }
};
// Nothing when no tick passed or a counter went backwards (a CPU taken offline and back).
std::optional<CpuShare> shareBetween(const system::CpuTimes& before, const system::CpuTimes& after);

struct CpuUse {
  std::optional<CpuShare> all;
  std::vector<std::pair<std::uint32_t, CpuShare>> cpus;  // by CPU number, those in both readings
  std::size_t online = 0;                                // CPUs in the later reading
};
CpuUse cpuUseBetween(const system::CpuStat& before, const system::CpuStat& after);

// The meters' recent values, one per refresh.
struct HostHistory {
  Series cpu;                            // busy share of all CPUs, 0..1
  std::map<std::uint32_t, Series> cpus;  // by CPU number
  Series memory;                         // used share, 0..1
  Series swap;                           // used share, 0..1
  Series load;                           // the one-minute load average
  Series temperature;                    // degrees Celsius
  Series energy;                         // the sum of every process's energy impact
};

}  // namespace tessary::cli
