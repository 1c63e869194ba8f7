#include "energy/energy_averaging.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/json_encoder.h"

namespace tessary {
namespace {

constexpr std::uint64_t s = 1'000'000'000;

protocol::ProcessReading reading(std::int32_t id, double impact, std::string name = "p") {
  return protocol::ProcessReading(id, std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                        impact);
}

// The figure of process `id`, or nothing when it is not listed.
std::optional<double> impactOf(const protocol::EnergyReport& report, std::int32_t id) {
  for (const protocol::ProcessReading& process : *report.processes) {
    if (process.id == id) return process.energyImpact;
  }
  return std::nullopt;
}

TEST(EnergyAveraging, NoReportsGiveNeitherField) {
  EXPECT_EQ(energy::averageReports({}), protocol::EnergyReport(std::nullopt, std::nullopt));
}

TEST(EnergyAveraging, WorkedExampleWeighsByOverlap) {
  const protocol::EnergyReport report = energy::averageReports({{100 * s, 160 * s, {reading(7, 10)}},
                                              {160 * s, 165 * s, {reading(7, 20), reading(8, 4)}}});
  ASSERT_TRUE(report.processes);
  EXPECT_EQ(report.processes->size(), 2u);
  EXPECT_DOUBLE_EQ(*impactOf(report, 7), 10.0 * 55 / 60 + 20.0 * 5 / 60);
  EXPECT_NEAR(*impactOf(report, 7), 10.8333333333, 1e-9);
  EXPECT_NEAR(*impactOf(report, 8), 0.3333333333, 1e-9);
  EXPECT_EQ(report.seconds, 60.0);
  for (const protocol::ProcessReading& process : *report.processes) {
    EXPECT_FALSE(process.executableName || process.cpu || process.memory || process.gpuMillisecondsPerSecond ||
                 process.diskMegabytesPerSecond);
  }
}

TEST(EnergyAveraging, WindowCases) {
  struct Case {
    const char* what;
    std::deque<energy::MonitorReport> reports;
    double seconds;
    std::vector<std::pair<std::int32_t, double>> impacts;  // every process listed, in id order
  };
  const Case cases[] = {
      {"one 40 s report", {{10 * s, 50 * s, {reading(3, 2.5), reading(1, 0.25)}}}, 40, {{1, 0.25}, {3, 2.5}}},
      {"a 0 ns report", {{50 * s, 50 * s, {reading(3, 2.5)}}}, 0, {}},
      {"clock still below 60 s", {{0, 30 * s, {reading(3, 3)}}}, 30, {{3, 3}}},
      {"a report ending exactly at the window start",
       {{0, 40 * s, {reading(9, 100)}}, {40 * s, 100 * s, {reading(3, 1)}}},
       60,
       {{3, 1}}},
      {"an empty readings list still widens the window",
       {{100 * s, 130 * s, {}}, {130 * s, 160 * s, {reading(3, 4)}}},
       60,
       {{3, 2}}},
      {"only the last 60 s count", {{0, 120 * s, {reading(3, 6)}}}, 60, {{3, 6}}},
      {"an absent impact counts as 0", {{0, 10 * s, {protocol::ProcessReading(5, "n")}}}, 10, {{5, 0}}},
  };
  for (const Case& c : cases) {
    const protocol::EnergyReport report = averageReports(c.reports);
    ASSERT_TRUE(report.processes) << c.what;
    EXPECT_EQ(report.seconds, c.seconds) << c.what;
    ASSERT_EQ(report.processes->size(), c.impacts.size()) << c.what;
    for (std::size_t i = 0; i < c.impacts.size(); ++i) {
      EXPECT_EQ((*report.processes)[i].id, c.impacts[i].first) << c.what;
      EXPECT_DOUBLE_EQ(*(*report.processes)[i].energyImpact, c.impacts[i].second) << c.what;
    }
  }
}

TEST(EnergyAveraging, LatestNameWins) {
  const protocol::EnergyReport report = energy::averageReports({{0, 10 * s, {reading(4, 1, "old")}},
                                              {10 * s, 20 * s, {reading(4, 1, "new")}},
                                              {20 * s, 30 * s, {reading(5, 1, "other")}}});
  ASSERT_TRUE(report.processes);
  ASSERT_EQ(report.processes->size(), 2u);
  EXPECT_EQ((*report.processes)[0].name, "new");
  EXPECT_DOUBLE_EQ(*(*report.processes)[0].energyImpact, 2.0 / 3.0);
}

// Finite readings whose sum overflows (one pid listed twice near the double's limit) are held
// at the largest finite figure, so the reply can still be written and lists everyone.
TEST(EnergyAveraging, AnOverflowingSumIsHeldFinite) {
  constexpr double largest = std::numeric_limits<double>::max();
  const std::deque<energy::MonitorReport> cases[] = {
      {{0, 10 * s, {reading(1, 1.7e308), reading(1, 1.7e308), reading(2, 3)}}},
      {{0, 10 * s, {reading(1, largest), reading(2, 3)}},
       {10 * s, 20 * s, {reading(1, largest), reading(1, largest), reading(2, 3)}}},
      {{0, 10 * s, {reading(1, -1.7e308), reading(1, -1.7e308), reading(2, 3)}}},
  };
  for (const std::deque<energy::MonitorReport>& reports : cases) {
    const protocol::EnergyReport report = energy::averageReports(reports);
    ASSERT_TRUE(report.processes);
    ASSERT_EQ(report.processes->size(), 2u);
    EXPECT_EQ(std::abs(*impactOf(report, 1)), largest);
    EXPECT_NEAR(*impactOf(report, 2), 3, 1e-6);
    EXPECT_TRUE(platform::JsonEncoder{}.encode(report)) << "the reply must stay writable";
  }
}

}  // namespace
}  // namespace tessary
