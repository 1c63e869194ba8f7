#include "energy/energy_visibility.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fake/fake_process_owners.h"

namespace tessary {
namespace {

std::vector<std::int32_t> ids(const energy::AveragedReport& averaged) {
  std::vector<std::int32_t> result;
  for (const protocol::ProcessReading& reading : *averaged.report.processes) result.push_back(reading.id);
  return result;
}

// Readings of pids 1..`count`, each listed since `since`.
energy::AveragedReport readingsOf(std::int32_t count, std::uint64_t since = 100) {
  energy::AveragedReport averaged{protocol::EnergyReport(std::vector<protocol::ProcessReading>{}, 60.0), {}};
  for (std::int32_t pid = 1; pid <= count; ++pid) {
    averaged.report.processes->emplace_back(pid, "p" + std::to_string(pid));
    averaged.listedSince.push_back(since);
  }
  return averaged;
}

// Owners by pid: the system's own accounts (below 1000, and 65534) are seen by everyone, the
// others only by their owner; a process that is gone or whose owner cannot be read (8, 9)
// by root alone.
TEST(EnergyVisibility, KeepsWhatTheRuleGivesEachRequester) {
  platform::fake::FakeProcessOwners owners{{1, 0},    {2, 999},   {3, 65534},         {4, 1000},
                                           {5, 1001}, {6, 65535}, {7, 4'294'967'295u}};
  const energy::AveragedReport report = readingsOf(9);
  struct Case {
    std::uint32_t requester;
    std::vector<std::int32_t> visible;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 8, 9}}, {500, {1, 2, 3}},      {1000, {1, 2, 3, 4}},
      {1001, {1, 2, 3, 5}}, {65535, {1, 2, 3, 6}}, {4'294'967'295u, {1, 2, 3, 7}},
  };
  for (const Case& c : cases) {
    energy::AveragedReport copy = report;
    energy::keepVisibleReadings(copy, c.requester, owners);
    EXPECT_EQ(ids(copy), c.visible) << c.requester;
    EXPECT_EQ(copy.listedSince.size(), c.visible.size());
    EXPECT_EQ(copy.report.seconds, 60.0);
  }
}

// A pid reused after the reports began to list it: the new process's owner is not asked
// about what was measured of the one before, so only root sees the reading. Once the new
// process is the one listed all along, its owner sees it.
TEST(EnergyVisibility, APidReusedSinceItWasListedIsShownToRootAlone) {
  platform::fake::FakeProcessOwners owners;
  owners.set(1, 1000, 99);   // started before the reports listed pid 1
  owners.set(2, 1000, 100);  // at the very time
  owners.set(3, 1000, 101);  // after: another process than the one measured
  for (const std::uint32_t requester : {1000u, 1001u, 0u}) {
    energy::AveragedReport averaged = readingsOf(3, 100);
    energy::keepVisibleReadings(averaged, requester, owners);
    // Root sees the processes it cannot place, and not those of user 1000 (as above).
    const std::vector<std::int32_t> expected = requester == 1000 ? std::vector<std::int32_t>{1, 2}
                                               : requester == 0  ? std::vector<std::int32_t>{3}
                                                                 : std::vector<std::int32_t>{};
    EXPECT_EQ(ids(averaged), expected) << requester;
  }
  energy::AveragedReport later = readingsOf(3, 101);
  energy::keepVisibleReadings(later, 1000, owners);
  EXPECT_EQ(ids(later), (std::vector<std::int32_t>{1, 2, 3}));
}

TEST(EnergyVisibility, AReportWithNothingToAverageStaysAsItIs) {
  platform::fake::FakeProcessOwners owners;
  energy::AveragedReport none{protocol::EnergyReport(std::nullopt, std::nullopt), {}};
  energy::keepVisibleReadings(none, 1000, owners);
  EXPECT_EQ(none.report, protocol::EnergyReport(std::nullopt, std::nullopt));
  energy::AveragedReport empty{protocol::EnergyReport(std::vector<protocol::ProcessReading>{}, 0.0), {}};
  energy::keepVisibleReadings(empty, 1000, owners);
  EXPECT_EQ(empty.report, protocol::EnergyReport(std::vector<protocol::ProcessReading>{}, 0.0));
  EXPECT_EQ(owners.questions, 0);
}

}  // namespace
}  // namespace tessary
