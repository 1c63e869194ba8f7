// Rates from two counter snapshots: only the instances in both (same id and start), in the
// later snapshot's order, each figure over the time between them; none for a counter absent
// from either or one that went backwards.
#include "client/rates.h"

#include <gtest/gtest.h>

namespace tessary::client {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

protocol::ProcessCounters process(std::int32_t id, std::uint64_t start, std::optional<std::uint64_t> cpu,
                                  std::optional<std::uint64_t> disk = std::nullopt) {
  protocol::ProcessCounters counters;
  counters.id = id;
  counters.start = start;
  counters.name = "p" + std::to_string(id);
  counters.cpuNanoseconds = cpu;
  counters.diskBytes = disk;
  counters.memory = 4096;
  return counters;
}

protocol::CounterSnapshot snapshot(std::uint64_t time, std::vector<protocol::ProcessCounters> processes) {
  protocol::CounterSnapshot taken;
  taken.time = time;
  taken.processes = std::move(processes);
  return taken;
}

TEST(Rates, SameInstancesInTheLaterOrderOverTheTimeBetween) {
  const protocol::CounterSnapshot earlier =
      snapshot(10 * second, {process(30, 5, 0), process(10, 5, 0, 100), process(20, 5, 0), process(40, 5, 7)});
  // 10 started again with the same pid (another start); 50 is new; 40 went backwards.
  const protocol::CounterSnapshot later =
      snapshot(12 * second, {process(20, 5, second), process(10, 9, second), process(30, 5, 3 * second, std::nullopt),
                             process(50, 5, 0), process(40, 5, 3)});
  const std::vector<ProcessRate> result = rates(earlier, later);
  ASSERT_EQ(result.size(), 3u);
  EXPECT_EQ(result[0].id, 20);
  EXPECT_DOUBLE_EQ(*result[0].cpuPercent, 50.0);  // a second of CPU in two
  EXPECT_EQ(result[1].id, 30);
  EXPECT_DOUBLE_EQ(*result[1].cpuPercent, 150.0);
  EXPECT_FALSE(result[1].diskBytesPerSecond);  // absent from the later snapshot
  EXPECT_EQ(result[2].id, 40);
  EXPECT_FALSE(result[2].cpuPercent);  // backwards: no figure
  EXPECT_EQ(result[2].memory, 4096u);
  // Not later: nothing.
  EXPECT_TRUE(rates(later, earlier).empty());
  EXPECT_TRUE(rates(earlier, earlier).empty());
}

TEST(Rates, ARepeatedInstanceCountsItsFirstRecord) {
  const protocol::CounterSnapshot earlier = snapshot(second, {process(7, 1, 0), process(7, 1, 5 * second)});
  const std::vector<ProcessRate> result = rates(earlier, snapshot(2 * second, {process(7, 1, second)}));
  ASSERT_EQ(result.size(), 1u);
  EXPECT_DOUBLE_EQ(*result[0].cpuPercent, 100.0);
}

}  // namespace
}  // namespace tessary::client
