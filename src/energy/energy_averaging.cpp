#include "energy/energy_averaging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace tessary::energy {
namespace {

// A sum of finite figures can still overflow: one pid listed twice at 1.7e308 adds up to
// infinity, which no JSON number can carry, and the whole reply would be lost for as long
// as that report stays in the window. The sum is held at the largest finite figure
// instead of dropped: the process is evidently the heaviest, and it stays at the top of
// the list rather than vanishing from it. A figure that is no number (only reachable
// through readings the sampler path never makes) is dropped with its entry.
double heldFinite(double sum) {
  constexpr double largest = std::numeric_limits<double>::max();
  if (sum > largest) return largest;
  if (sum < -largest) return -largest;
  return sum;
}

}  // namespace

protocol::EnergyReport averageReports(const std::deque<MonitorReport>& reports) {
  if (reports.empty()) return protocol::EnergyReport(std::nullopt, std::nullopt);

  const std::uint64_t last = reports.back().end;
  const std::uint64_t first = reports.front().start;
  const std::uint64_t from =
      last > averagingWindowNanoseconds ? std::max(first, last - averagingWindowNanoseconds) : first;
  const std::uint64_t span = last - from;

  struct Entry {
    std::string name;
    double impact = 0;
  };
  // Ordered by process identifier, which keeps replies stable; clients may not rely on it.
  std::map<std::int32_t, Entry> table;
  for (const MonitorReport& report : reports) {
    if (report.end <= from) continue;
    const std::uint64_t overlap = report.end - std::max(report.start, from);
    if (report.readings.empty()) continue;
    const double weight = static_cast<double>(overlap) / static_cast<double>(span);
    for (const protocol::ProcessReading& reading : report.readings) {
      const double value = reading.energyImpact.value_or(0.0);
      const double share = heldFinite(value * weight);
      auto [entry, added] = table.try_emplace(reading.id, Entry{reading.name, share});
      if (!added) {
        entry->second.name = reading.name;
        entry->second.impact = heldFinite(share + entry->second.impact);
      }
    }
  }

  std::vector<protocol::ProcessReading> processes;
  processes.reserve(table.size());
  for (auto& [id, entry] : table) {
    if (std::isnan(entry.impact)) continue;
    processes.emplace_back(id, std::move(entry.name), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, entry.impact);
  }
  return protocol::EnergyReport(std::move(processes), static_cast<double>(span) / 1'000'000'000.0);
}

}  // namespace tessary::energy
