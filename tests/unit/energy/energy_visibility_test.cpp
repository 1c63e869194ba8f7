#include "energy/energy_visibility.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/fake/fake_process_owners.h"

namespace tessary {
namespace {

std::vector<std::int32_t> ids(const protocol::EnergyReport& report) {
  std::vector<std::int32_t> result;
  for (const protocol::ProcessReading& reading : *report.processes) result.push_back(reading.id);
  return result;
}

// Owners by pid: the system's own accounts (below 1000, and 65534) are seen by everyone, the
// others only by their owner; a process that is gone or whose owner cannot be read (8, 9)
// by root alone.
TEST(EnergyVisibility, KeepsWhatTheRuleGivesEachRequester) {
  platform::fake::FakeProcessOwners owners{{1, 0},    {2, 999},   {3, 65534},         {4, 1000},
                                           {5, 1001}, {6, 65535}, {7, 4'294'967'295u}};
  protocol::EnergyReport report(std::vector<protocol::ProcessReading>{}, 60.0);
  for (std::int32_t pid = 1; pid <= 9; ++pid) report.processes->emplace_back(pid, "p" + std::to_string(pid));
  struct Case {
    std::uint32_t requester;
    std::vector<std::int32_t> visible;
  };
  const Case cases[] = {
      {0, {1, 2, 3, 8, 9}}, {500, {1, 2, 3}},      {1000, {1, 2, 3, 4}},
      {1001, {1, 2, 3, 5}}, {65535, {1, 2, 3, 6}}, {4'294'967'295u, {1, 2, 3, 7}},
  };
  for (const Case& c : cases) {
    protocol::EnergyReport copy = report;
    energy::keepVisibleReadings(copy, c.requester, owners);
    EXPECT_EQ(ids(copy), c.visible) << c.requester;
    EXPECT_EQ(copy.seconds, 60.0);
  }
}

TEST(EnergyVisibility, AReportWithNothingToAverageStaysAsItIs) {
  platform::fake::FakeProcessOwners owners;
  protocol::EnergyReport none(std::nullopt, std::nullopt);
  energy::keepVisibleReadings(none, 1000, owners);
  EXPECT_EQ(none, protocol::EnergyReport(std::nullopt, std::nullopt));
  protocol::EnergyReport empty(std::vector<protocol::ProcessReading>{}, 0.0);
  energy::keepVisibleReadings(empty, 1000, owners);
  EXPECT_EQ(empty, protocol::EnergyReport(std::vector<protocol::ProcessReading>{}, 0.0));
  EXPECT_EQ(owners.questions, 0);
}

}  // namespace
}  // namespace tessary
