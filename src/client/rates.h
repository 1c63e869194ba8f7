#pragma once
// Rates from two counter snapshots of the same process instances. The counters are totals
// since each process started; a rate is the difference over the snapshots' time difference.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/counter_snapshot.h"

namespace tessary::client {

struct ProcessRate {
  std::int32_t id = 0;
  std::uint64_t start = 0;
  std::string name;
  std::optional<double> cpuPercent;     // 100 = one core busy
  std::optional<std::uint64_t> memory;  // the later snapshot's value
  std::optional<double> diskBytesPerSecond;
  std::optional<double> gpuMillisecondsPerSecond;
};

// One rate per instance (same id and start) present in both snapshots, in the later
// snapshot's order. A counter absent from either snapshot, or one that went backwards,
// gives an absent rate. Nothing when `later` is not later than `earlier`.
std::vector<ProcessRate> rates(const protocol::CounterSnapshot& earlier, const protocol::CounterSnapshot& later);

}  // namespace tessary::client
