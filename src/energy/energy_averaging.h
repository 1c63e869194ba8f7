#pragma once
// Averages the monitor's recent reports over a window of at most the last 60 s before the
// newest report's end, each report weighted by how much of the window it covers.
#include <cstdint>
#include <deque>
#include <vector>

#include "protocol/energy_report.h"

namespace tessary::energy {

// One parsed sample of the sampler child, on the monotonic nanosecond time line.
struct MonitorReport {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<protocol::ProcessReading> readings;
};

inline constexpr std::uint64_t averagingWindowNanoseconds = 60'000'000'000;

// No reports give a report with both fields absent. A process missing from some reports
// contributes nothing for them; the name of each process is that of its latest reading.
protocol::EnergyReport averageReports(const std::deque<MonitorReport>& reports);

}  // namespace tessary::energy
