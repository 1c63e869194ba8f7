#include "client/rates.h"

#include <algorithm>
#include <utility>

namespace tessary::client {
namespace {

// Per second of the interval: difference / seconds * scale.
std::optional<double> perSecond(const std::optional<std::uint64_t>& before, const std::optional<std::uint64_t>& after,
                                double seconds, double scale) {
  if (!before || !after || *after < *before) return std::nullopt;
  return static_cast<double>(*after - *before) / seconds * scale;
}

}  // namespace

std::vector<ProcessRate> rates(const protocol::CounterSnapshot& earlier, const protocol::CounterSnapshot& later) {
  std::vector<ProcessRate> result;
  if (later.time <= earlier.time) return result;
  const double seconds = static_cast<double>(later.time - earlier.time) / 1e9;

  // The earlier snapshot's instances sorted by (id, start), found by binary search: one
  // allocation however many processes, where a live view at 20,000 refreshes every second.
  using Key = std::pair<std::int32_t, std::uint64_t>;
  std::vector<std::pair<Key, const protocol::ProcessCounters*>> before;
  before.reserve(earlier.processes.size());
  for (const protocol::ProcessCounters& process : earlier.processes)
    before.push_back({{process.id, process.start}, &process});
  // Stable: with a repeated instance the first one counts, as the first inserted would.
  std::stable_sort(before.begin(), before.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  result.reserve(later.processes.size());
  for (const protocol::ProcessCounters& process : later.processes) {
    const Key key{process.id, process.start};
    const auto found = std::lower_bound(before.begin(), before.end(), key,
                                        [](const auto& entry, const Key& wanted) { return entry.first < wanted; });
    if (found == before.end() || found->first != key) continue;
    const protocol::ProcessCounters& old = *found->second;
    ProcessRate rate;
    rate.id = process.id;
    rate.start = process.start;
    rate.name = process.name;
    rate.memory = process.memory;
    // CPU nanoseconds per second of wall time, as a percentage of one core.
    rate.cpuPercent = perSecond(old.cpuNanoseconds, process.cpuNanoseconds, seconds, 100.0 / 1e9);
    rate.diskBytesPerSecond = perSecond(old.diskBytes, process.diskBytes, seconds, 1.0);
    rate.gpuMillisecondsPerSecond = perSecond(old.gpuNanoseconds, process.gpuNanoseconds, seconds, 1.0 / 1e6);
    result.push_back(std::move(rate));
  }
  return result;
}

}  // namespace tessary::client
