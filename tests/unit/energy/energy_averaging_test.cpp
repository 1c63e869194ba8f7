#include "energy/energy_averaging.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "platform/json_encoder.h"

namespace tessary {
namespace {

constexpr std::uint64_t s = 1'000'000'000;

struct Reading {
  std::int32_t id = 0;
  double impact = 0;
  std::string name = "p";
};
Reading reading(std::int32_t id, double impact, std::string name = "p") { return {id, impact, std::move(name)}; }

struct Report {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::vector<Reading> readings;
};

// The reports, their names noted as the monitor notes them, averaged at `now` (by default
// the newest report's end).
energy::AveragedReport averagedAt(const std::vector<Report>& reports, std::optional<std::uint64_t> now = std::nullopt) {
  std::deque<energy::MonitorReport> kept;
  energy::ReportNames names;
  for (const Report& report : reports) {
    energy::MonitorReport& into = kept.emplace_back(energy::MonitorReport{report.start, report.end, {}});
    for (const Reading& one : report.readings) {
      names.note(one.id, one.name, report.end);
      into.readings.push_back({one.id, one.impact});
    }
  }
  return energy::averageReports(kept, names, now.value_or(reports.empty() ? 0 : reports.back().end));
}
protocol::EnergyReport averageAt(const std::vector<Report>& reports, std::optional<std::uint64_t> now = std::nullopt) {
  return averagedAt(reports, now).report;
}

// The figure of process `id`, or nothing when it is not listed.
std::optional<double> impactOf(const protocol::EnergyReport& report, std::int32_t id) {
  for (const protocol::ProcessReading& process : *report.processes) {
    if (process.id == id) return process.energyImpact;
  }
  return std::nullopt;
}

TEST(EnergyAveraging, NoReportsGiveNeitherField) {
  EXPECT_EQ(averageAt({}), protocol::EnergyReport(std::nullopt, std::nullopt));
  // However long ago the newest report ended: 60 s or more before the reply is nothing.
  EXPECT_EQ(averageAt({{0, 60 * s, {reading(3, 6)}}}, 120 * s), protocol::EnergyReport(std::nullopt, std::nullopt));
  EXPECT_EQ(averageAt({{0, 60 * s, {reading(3, 6)}}}, 200 * s), protocol::EnergyReport(std::nullopt, std::nullopt));
}

TEST(EnergyAveraging, WorkedExampleWeighsByOverlap) {
  const protocol::EnergyReport report =
      averageAt({{100 * s, 160 * s, {reading(7, 10)}}, {160 * s, 165 * s, {reading(7, 20), reading(8, 4)}}});
  ASSERT_TRUE(report.processes);
  EXPECT_EQ(report.processes->size(), 2u);
  EXPECT_DOUBLE_EQ(*impactOf(report, 7), 10.0 * 55 / 60 + 20.0 * 5 / 60);
  EXPECT_NEAR(*impactOf(report, 7), 10.8333333333, 1e-9);
  EXPECT_NEAR(*impactOf(report, 8), 0.3333333333, 1e-9);
  EXPECT_EQ(report.seconds, 60.0);
  EXPECT_EQ(report.ageSeconds, 0.0);
  for (const protocol::ProcessReading& process : *report.processes) {
    EXPECT_FALSE(process.executableName || process.cpu || process.memory || process.gpuMillisecondsPerSecond ||
                 process.diskMegabytesPerSecond);
  }
}

TEST(EnergyAveraging, WindowCases) {
  struct Case {
    const char* what;
    std::vector<Report> reports;
    std::uint64_t now;  // 0: at the newest report's end
    double seconds;
    double age;
    std::vector<std::pair<std::int32_t, double>> impacts;  // every process listed, in id order
  };
  const Case cases[] = {
      {"one 40 s report", {{10 * s, 50 * s, {reading(3, 2.5), reading(1, 0.25)}}}, 0, 40, 0, {{1, 0.25}, {3, 2.5}}},
      {"a 0 ns report", {{50 * s, 50 * s, {reading(3, 2.5)}}}, 0, 0, 0, {}},
      {"clock still below 60 s", {{0, 30 * s, {reading(3, 3)}}}, 0, 30, 0, {{3, 3}}},
      {"a report ending exactly at the window start",
       {{0, 40 * s, {reading(9, 100)}}, {40 * s, 100 * s, {reading(3, 1)}}},
       0,
       60,
       0,
       {{3, 1}}},
      {"an empty readings list still widens the window",
       {{100 * s, 130 * s, {}}, {130 * s, 160 * s, {reading(3, 4)}}},
       0,
       60,
       0,
       {{3, 2}}},
      {"only the last 60 s count", {{0, 120 * s, {reading(3, 6)}}}, 0, 60, 0, {{3, 6}}},
      // The window reaches back 60 s from the reply: a silent sampler's last report counts
      // only with its part inside, and the reply tells how old it is.
      {"the newest report 30 s old", {{0, 60 * s, {reading(3, 6)}}}, 90 * s, 30, 30, {{3, 6}}},
      {"of two reports, the older left the window",
       {{0, 40 * s, {reading(9, 100)}}, {40 * s, 70 * s, {reading(3, 1)}}},
       100 * s,
       30,
       30,
       {{3, 1}}},
      {"the newest report 59 s old", {{0, 60 * s, {reading(3, 6)}}}, 119 * s, 1, 59, {{3, 6}}},
  };
  for (const Case& c : cases) {
    const protocol::EnergyReport report = averageAt(c.reports, c.now == 0 ? std::nullopt : std::optional(c.now));
    ASSERT_TRUE(report.processes) << c.what;
    EXPECT_EQ(report.seconds, c.seconds) << c.what;
    EXPECT_EQ(report.ageSeconds, c.age) << c.what;
    EXPECT_LE(*report.seconds + *report.ageSeconds, 60) << c.what << ": a window older than 60 s";
    ASSERT_EQ(report.processes->size(), c.impacts.size()) << c.what;
    for (std::size_t i = 0; i < c.impacts.size(); ++i) {
      EXPECT_EQ((*report.processes)[i].id, c.impacts[i].first) << c.what;
      EXPECT_DOUBLE_EQ(*(*report.processes)[i].energyImpact, c.impacts[i].second) << c.what;
    }
  }
}

TEST(EnergyAveraging, LatestNameWins) {
  const protocol::EnergyReport report = averageAt({{0, 10 * s, {reading(4, 1, "old")}},
                                                   {10 * s, 20 * s, {reading(4, 1, "new")}},
                                                   {20 * s, 30 * s, {reading(5, 1, "other")}}});
  ASSERT_TRUE(report.processes);
  ASSERT_EQ(report.processes->size(), 2u);
  EXPECT_EQ((*report.processes)[0].name, "new");
  EXPECT_DOUBLE_EQ(*(*report.processes)[0].energyImpact, 2.0 / 3.0);
}

// Names are kept once per process, for as long as a kept report lists it.
TEST(EnergyAveraging, NamesAreForgottenWithTheirLastReport) {
  energy::ReportNames names;
  names.note(4, "four", 10 * s);
  names.note(5, "five", 10 * s);
  names.note(4, "four again", 20 * s);
  names.forgetListedOnlyBefore(20 * s);
  EXPECT_EQ(names.size(), 1u);
  EXPECT_EQ(names.of(4), "four again");
  EXPECT_EQ(names.of(5), "");
}

// Finite readings whose sum overflows (one pid listed twice near the double's limit) are held
// at the largest finite figure, so the reply can still be written and lists everyone.
// Since when each reading's pid has been listed without a break, counted from the window's
// first report at the earliest: a pid left out of one report starts a new run.
TEST(EnergyAveraging, EachReadingSaysSinceWhenItsPidIsListed) {
  const std::vector<Report> reports = {
      {0, 10 * s, {reading(1, 1), reading(2, 1), reading(3, 1)}},
      {10 * s, 20 * s, {reading(1, 1), reading(3, 1)}},
      {20 * s, 30 * s, {reading(1, 1), reading(2, 1)}},
      {30 * s, 40 * s, {reading(1, 1), reading(2, 1), reading(4, 1)}},
  };
  const energy::AveragedReport averaged = averagedAt(reports);
  ASSERT_TRUE(averaged.report.processes);
  std::map<std::int32_t, std::uint64_t> since;
  ASSERT_EQ(averaged.listedSince.size(), averaged.report.processes->size());
  for (std::size_t i = 0; i < averaged.listedSince.size(); ++i) {
    since[(*averaged.report.processes)[i].id] = averaged.listedSince[i];
  }
  // 1 in every report; 2 left out once; 3 in the first two only; 4 new in the last one.
  EXPECT_EQ(since, (std::map<std::int32_t, std::uint64_t>{{1, 10 * s}, {2, 30 * s}, {3, 10 * s}, {4, 40 * s}}));
  // At 75 s the window begins at 15 s: a run that began before it counts from its first report.
  const energy::AveragedReport later = averagedAt(reports, 75 * s);
  ASSERT_TRUE(later.report.processes);
  ASSERT_EQ(later.listedSince.size(), later.report.processes->size());
  EXPECT_EQ((*later.report.processes)[0].id, 1);
  EXPECT_EQ(later.listedSince[0], 20 * s);
}

TEST(EnergyAveraging, AnOverflowingSumIsHeldFinite) {
  constexpr double largest = std::numeric_limits<double>::max();
  const std::vector<Report> cases[] = {
      {{0, 10 * s, {reading(1, 1.7e308), reading(1, 1.7e308), reading(2, 3)}}},
      {{0, 10 * s, {reading(1, largest), reading(2, 3)}},
       {10 * s, 20 * s, {reading(1, largest), reading(1, largest), reading(2, 3)}}},
      {{0, 10 * s, {reading(1, -1.7e308), reading(1, -1.7e308), reading(2, 3)}}},
  };
  for (const std::vector<Report>& reports : cases) {
    const protocol::EnergyReport report = averageAt(reports);
    ASSERT_TRUE(report.processes);
    ASSERT_EQ(report.processes->size(), 2u);
    EXPECT_EQ(std::abs(*impactOf(report, 1)), largest);
    EXPECT_NEAR(*impactOf(report, 2), 3, 1e-6);
    EXPECT_TRUE(platform::JsonEncoder{}.encode(report)) << "the reply must stay writable";
  }
}

}  // namespace
}  // namespace tessary
