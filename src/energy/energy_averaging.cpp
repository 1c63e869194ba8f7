#include "energy/energy_averaging.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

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

void ReportNames::note(std::int32_t id, std::string_view name, std::uint64_t end) {
  if (end != reportEnd_) {
    previousReportEnd_ = reportEnd_;
    reportEnd_ = end;
  }
  const auto [found, added] = names_.try_emplace(id);
  Entry& entry = found->second;
  if (entry.name != name) entry.name.assign(name);
  // A run is broken by a report that left the pid out: the process listed after it may be
  // another one under the same pid.
  if (added || (entry.lastEnd != end && entry.lastEnd != previousReportEnd_)) entry.firstEnd = end;
  entry.lastEnd = end;
}

std::uint64_t ReportNames::listedSince(std::int32_t id) const {
  const auto found = names_.find(id);
  return found == names_.end() ? 0 : found->second.firstEnd;
}

const std::string& ReportNames::of(std::int32_t id) const {
  static const std::string none;
  const auto found = names_.find(id);
  return found == names_.end() ? none : found->second.name;
}

void ReportNames::forgetListedOnlyBefore(std::uint64_t end) {
  std::erase_if(names_, [end](const auto& entry) { return entry.second.lastEnd < end; });
}

AveragedReport averageReports(const std::deque<MonitorReport>& reports, const ReportNames& names, std::uint64_t now) {
  const std::uint64_t oldest = now > averagingWindowNanoseconds ? now - averagingWindowNanoseconds : 0;
  if (reports.empty() || reports.back().end <= oldest) return {protocol::EnergyReport(std::nullopt, std::nullopt), {}};

  const std::uint64_t last = reports.back().end;
  const std::uint64_t from = std::max(reports.front().start, oldest);
  const std::uint64_t span = last - from;

  std::unordered_map<std::int32_t, double> table;
  table.reserve(reports.back().readings.size());
  std::uint64_t firstCountedEnd = 0;  // a run that began before the window counts from there
  for (const MonitorReport& report : reports) {
    if (report.end <= from) continue;
    if (firstCountedEnd == 0) firstCountedEnd = report.end;
    const std::uint64_t overlap = report.end - std::max(report.start, from);
    if (report.readings.empty()) continue;
    const double weight = static_cast<double>(overlap) / static_cast<double>(span);
    for (const ReportReading& reading : report.readings) {
      const double share = heldFinite(reading.energyImpact * weight);
      auto [entry, added] = table.try_emplace(reading.id, share);
      if (!added) entry->second = heldFinite(share + entry->second);
    }
  }

  // Ordered by process identifier, which keeps replies stable; clients may not rely on it.
  std::vector<std::pair<std::int32_t, double>> sorted(table.begin(), table.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<protocol::ProcessReading> processes;
  std::vector<std::uint64_t> listedSince;
  processes.reserve(sorted.size());
  listedSince.reserve(sorted.size());
  for (const auto& [id, impact] : sorted) {
    if (std::isnan(impact)) continue;
    processes.emplace_back(id, names.of(id), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           impact);
    listedSince.push_back(std::max(names.listedSince(id), firstCountedEnd));
  }
  AveragedReport averaged{protocol::EnergyReport(std::move(processes), static_cast<double>(span) / 1'000'000'000.0),
                          std::move(listedSince)};
  averaged.report.ageSeconds = static_cast<double>(now > last ? now - last : 0) / 1'000'000'000.0;
  return averaged;
}

}  // namespace tessary::energy
