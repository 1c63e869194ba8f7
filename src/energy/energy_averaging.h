#pragma once
// Averages the monitor's recent reports over a window of at most the last 60 s before the
// reply, each report weighted by how much of the window it covers.
//
// The window ends at the newest report and reaches back no further than 60 s before the
// reply: a report that ended longer ago counts for nothing, however long the sampler has
// been silent, and one that began before that counts only with its part inside.
//
// Reports hold each reading as a pid and a figure; the names live once per process in
// `ReportNames`, which at 100,000 tasks and a report every 5 s is what keeps a minute of
// reports to a few tens of megabytes.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "protocol/energy_report.h"

namespace tessary::energy {

struct ReportReading {
  std::int32_t id = 0;
  double energyImpact = 0;
};

// One parsed sample of the sampler child, on the monotonic nanosecond time line.
struct MonitorReport {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<ReportReading> readings;
};

// The name of each process from the latest report that lists it, and since when reports
// have listed it without a break.
class ReportNames {
 public:
  // A reading of a report that ends at `end`; reports are noted in the order they arrive.
  void note(std::int32_t id, std::string_view name, std::uint64_t end);
  // The name noted last for `id` (empty when none was).
  const std::string& of(std::int32_t id) const;
  // The end of the first report of the latest unbroken run of reports that list `id` (0
  // when none does).
  std::uint64_t listedSince(std::int32_t id) const;
  // Forgets the processes that no report ending at or after `end` lists.
  void forgetListedOnlyBefore(std::uint64_t end);
  void clear() { names_.clear(); }
  std::size_t size() const { return names_.size(); }

 private:
  struct Entry {
    std::string name;
    std::uint64_t firstEnd = 0;
    std::uint64_t lastEnd = 0;
  };
  std::unordered_map<std::int32_t, Entry> names_;
  std::uint64_t reportEnd_ = 0;          // of the report being noted
  std::uint64_t previousReportEnd_ = 0;  // of the one noted before it
};

inline constexpr std::uint64_t averagingWindowNanoseconds = 60'000'000'000;

// The averaged report, and for each of its readings the time since which every report of
// the window lists that pid: the reading is about the process that held the pid then. A
// process started later under the same pid (the pid reused after the one reported ended) is
// not the one the reading describes, and its owner must not decide who sees it.
struct AveragedReport {
  protocol::EnergyReport report;
  std::vector<std::uint64_t> listedSince;  // one per reading of `report.processes`
};

// No report ending within the window gives a report with both fields absent. A process
// missing from some reports contributes nothing for them.
AveragedReport averageReports(const std::deque<MonitorReport>& reports, const ReportNames& names, std::uint64_t now);

}  // namespace tessary::energy
