/*
 * Builds the exporter's metric families from up to four sources: the process groups, the hardware
 * reply, the calls made to the daemon and the package energy. Each test supplies only the sources
 * it is about and leaves the others empty, then checks which families have samples and what those
 * hold. The rule behind most of them is that a missing figure gives no sample, never a 0 that
 * could pass for a measurement.
 */
#include "exporter/metric_families.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "groups_fixture.h"

namespace tessary::exporter {
namespace {

using testing::GroupsFixture;
using testing::second;

// Returns null both for a family that is not there and for one without samples, as neither shows
// up in a scrape. The pointer leads into the caller's vector, which must outlive it.
const MetricFamily* find(const std::vector<MetricFamily>& families, const std::string& name) {
  const auto found =
      std::find_if(families.begin(), families.end(), [&](const MetricFamily& f) { return f.name == name; });
  return found == families.end() || found->samples.empty() ? nullptr : &*found;
}

// Keeps the order in which the families were built, so comparing with a list also fixes the order
// of the output.
std::vector<std::string> presentNames(const std::vector<MetricFamily>& families) {
  std::vector<std::string> names;
  for (const MetricFamily& family : families) {
    if (!family.samples.empty()) names.push_back(family.name);
  }
  return names;
}

TEST(MetricFamilies, GroupSeriesCarryNameAndUserInBaseUnits) {
  GroupsFixture f;
  f.collect(1, {{1, "db", "postgres", 1'500'000'000, 2048, 4096}, {2, "db", "postgres", 500'000'000, 0, 1}},
            {{1, 0.25}});
  // In order: the groups, the number of top processes to show, whether to add creation times, the
  // hardware reply, the calls made, and the package energy.
  const auto families = buildFamilies({&f.groups, 0, false, std::nullopt, {}, std::nullopt});
  EXPECT_EQ(presentNames(families),
            (std::vector<std::string>{"tessary_process_cpu_seconds", "tessary_process_disk_bytes",
                                      "tessary_process_footprint_bytes", "tessary_process_energy_impact",
                                      "tessary_processes", "tessary_exporter_groups"}))
      << "no GPU figure, no hardware reply, no calls: those families are absent";
  const MetricFamily* cpu = find(families, "tessary_process_cpu_seconds");
  // Both rows share a name and a user, so they make one series: 1.5e9 + 0.5e9 ns is 2 s of CPU
  // time, and 4096 + 1 bytes is a footprint of 4097.
  ASSERT_EQ(cpu->samples.size(), 1u);
  EXPECT_EQ(cpu->type, MetricType::counter);
  EXPECT_EQ(cpu->samples[0].labels, (std::vector<Label>{{"name", "db"}, {"user", "postgres"}}));
  EXPECT_DOUBLE_EQ(cpu->samples[0].value, 2.0);
  EXPECT_FALSE(cpu->samples[0].created);
  EXPECT_DOUBLE_EQ(find(families, "tessary_process_footprint_bytes")->samples[0].value, 4097);
  EXPECT_DOUBLE_EQ(find(families, "tessary_processes")->samples[0].value, 2);
  EXPECT_DOUBLE_EQ(find(families, "tessary_process_energy_impact")->samples[0].value, 0.25);
}

TEST(MetricFamilies, CreatedSamplesStampGroupCountersWithTheGroupsFirstCollection) {
  GroupsFixture f;
  // The second collection adds a group, so the two must carry different times: 1001 for db and
  // 1002 for web, on the fixture's wall clock.
  f.collect(1, {{1, "db", "root", second, 10}});
  f.collect(2, {{1, "db", "root", second, 10}, {2, "web", "root", second}});
  const auto families = buildFamilies({&f.groups, 0, true, std::nullopt, {}, std::nullopt});
  const MetricFamily* cpu = find(families, "tessary_process_cpu_seconds");
  ASSERT_EQ(cpu->samples.size(), 2u);
  EXPECT_EQ(cpu->samples[0].created, 1001.0);
  EXPECT_EQ(cpu->samples[1].created, 1002.0);
  // Only db has a disk figure, so the first disk sample is its own.
  EXPECT_EQ(find(families, "tessary_process_disk_bytes")->samples[0].created, 1001.0);
  EXPECT_FALSE(find(families, "tessary_processes")->samples[0].created) << "gauges have none";
}

TEST(MetricFamilies, AnIdleGroupKeepsItsCountersButNoGauges) {
  GroupsFixture f;
  f.collect(1, {{1, "gone", "root", second, 10, 4096}});
  // With its only process gone, the group must keep its totals, since a counter that vanished
  // would lose what was counted. A footprint or a process count describes the present, so those
  // series stop.
  f.collect(2, {});
  f.collect(3, {});
  const auto families = buildFamilies({&f.groups, 0, false, std::nullopt, {}, std::nullopt});
  EXPECT_EQ(presentNames(families),
            (std::vector<std::string>{"tessary_process_cpu_seconds", "tessary_process_disk_bytes",
                                      "tessary_exporter_groups"}));
}

TEST(MetricFamilies, TopProcessSeriesArePerPidAndOnlyWhenAsked) {
  GroupsFixture f(GroupSettings{.topProcesses = 1});
  // With room for one top process, 9 s of CPU time puts busy ahead of calm with its single
  // nanosecond.
  f.collect(10, {{7, "busy", "root", 9 * second, std::nullopt, 100}, {8, "calm", "root", 1}});
  // The groups have picked a top process here, but a count of 0 still shows none. The families are
  // a temporary, so the pointer may only be compared within this expression.
  EXPECT_EQ(
      find(buildFamilies({&f.groups, 0, false, std::nullopt, {}, std::nullopt}), "tessary_top_process_cpu_seconds"),
      nullptr);
  const auto families = buildFamilies({&f.groups, 1, false, std::nullopt, {}, std::nullopt});
  const MetricFamily* cpu = find(families, "tessary_top_process_cpu_seconds");
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(cpu->samples.size(), 1u);
  EXPECT_EQ(cpu->samples[0].labels, (std::vector<Label>{{"pid", "7"}, {"name", "busy"}, {"user", "root"}}));
  EXPECT_DOUBLE_EQ(cpu->samples[0].value, 9.0);
  EXPECT_FALSE(cpu->samples[0].created) << "a pid's counter starts with the process";
  EXPECT_DOUBLE_EQ(find(families, "tessary_top_process_footprint_bytes")->samples[0].value, 100);
}

TEST(MetricFamilies, ATopProcessNameIsShownWithItsHiddenCharactersWrittenOut) {
  GroupsFixture f(GroupSettings{.topProcesses = 1});
  // The name holds a right-to-left override, U+202E in three UTF-8 bytes, and an escape character.
  // Written out, they can no longer reorder or control the terminal that shows them; the printable
  // "[H" stays as it is.
  f.collect(10, {{7, "busy\xE2\x80\xAE\x1B[H", "root", 9 * second}});
  const auto families = buildFamilies({&f.groups, 1, false, std::nullopt, {}, std::nullopt});
  const MetricFamily* cpu = find(families, "tessary_top_process_cpu_seconds");
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->samples[0].labels,
            (std::vector<Label>{{"pid", "7"}, {"name", "busy\\u202E\\x1B[H"}, {"user", "root"}}));
}

TEST(MetricFamilies, HardwareSeriesOnlyForWhatTheReplyHolds) {
  // A reply did arrive here but holds no figures, which must look the same as having nothing to
  // show.
  const auto none = buildFamilies({nullptr, 0, false, HardwareReading(std::nullopt), {}, std::nullopt});
  EXPECT_TRUE(presentNames(none).empty()) << "a machine without sensors has no temperature series, not 0";

  // The P cluster has no frequency, so only E gives a sample. Its 1200 MHz becomes 1.2e9 Hz, as
  // the series use base units.
  HardwareReading reading(CPUTemperature(51.25, true),
                          {CPUClusterFrequency("E", 1200.0), CPUClusterFrequency("P", std::nullopt)}, std::nullopt,
                          30.5);
  const auto families = buildFamilies({nullptr, 0, false, reading, {}, std::nullopt});
  EXPECT_EQ(presentNames(families),
            (std::vector<std::string>{"tessary_cpu_temperature_celsius", "tessary_battery_temperature_celsius",
                                      "tessary_cpu_cluster_frequency_hertz"}));
  const MetricFamily* cpu = find(families, "tessary_cpu_temperature_celsius");
  EXPECT_EQ(cpu->samples[0].labels, (std::vector<Label>{{"sensor", "proximity"}}));
  EXPECT_DOUBLE_EQ(cpu->samples[0].value, 51.25);
  EXPECT_DOUBLE_EQ(find(families, "tessary_cpu_cluster_frequency_hertz")->samples[0].value, 1.2e9);
}

// The package counter comes only from the energy reply, and only where the machine measures it.
TEST(MetricFamilies, PackageEnergyIsACounterWhereTheReplyHasIt) {
  EXPECT_EQ(find(buildFamilies({nullptr, 0, false, std::nullopt, {}, std::nullopt}), "tessary_package_energy_joules"),
            nullptr);
  // The figure is present without any groups, so the package counter does not depend on the
  // process side.
  const auto families = buildFamilies({nullptr, 0, false, std::nullopt, {}, 1234.5});
  const MetricFamily* package = find(families, "tessary_package_energy_joules");
  ASSERT_NE(package, nullptr);
  EXPECT_EQ(package->type, MetricType::counter);
  EXPECT_EQ(package->unit, "joules");
  EXPECT_EQ(package->samples[0].value, 1234.5);
  // The leading newline ties the match to the start of a line, so the HELP and TYPE lines, which
  // also hold the name, cannot satisfy it. The _total suffix is added when rendering and is not in
  // the family's name.
  EXPECT_NE(render(families, Format::text).find("\ntessary_package_energy_joules_total 1234.5\n"), std::string::npos)
      << render(families, Format::text);
}

TEST(MetricFamilies, ExporterSeriesPerCall) {
  // Each call gives its name, whether it succeeded, how many seconds it took and the errors so
  // far. Samples follow that order, so index 1 is the failed energy call.
  const auto families = buildFamilies(
      {nullptr, 0, false, std::nullopt, {{"counters", true, 0.004, 0}, {"energy", false, 0.5, 3}}, std::nullopt});
  const MetricFamily* success = find(families, "tessary_exporter_scrape_success");
  ASSERT_NE(success, nullptr);
  ASSERT_EQ(success->samples.size(), 2u);
  EXPECT_EQ(success->samples[1].labels, (std::vector<Label>{{"collector", "energy"}}));
  // A failed call is reported as 0 rather than left out, so that a failure can be told from a
  // collector that was not called.
  EXPECT_EQ(success->samples[1].value, 0);
  EXPECT_EQ(find(families, "tessary_exporter_scrape_errors")->samples[1].value, 3);
  EXPECT_EQ(find(families, "tessary_exporter_scrape_duration_seconds")->samples[0].value, 0.004);
  EXPECT_EQ(find(families, "tessary_exporter_groups"), nullptr) << "no counters reply, no groups figure";
}

}  // namespace
}  // namespace tessary::exporter
