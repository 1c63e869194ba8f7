#include "exporter/process_groups.h"

#include <gtest/gtest.h>

#include "groups_fixture.h"

namespace tessary::exporter {
namespace {

using testing::GroupsFixture;
using testing::second;

TEST(ProcessGroups, SumsLiveInstancesByNameAndUser) {
  GroupsFixture f;
  f.collect(10, {{1, "worker", "root", 3 * second, 100, 4096},
                 {2, "worker", "root", 5 * second, std::nullopt, 1024},
                 {3, "worker", "alice", 7 * second},
                 // A cut name groups under the executable's full name.
                 {4, "a-very-long-progr", "root", 1 * second, std::nullopt, std::nullopt, 1, "a-very-long-program"}});
  ASSERT_EQ(f.groups.groups().size(), 3u);
  const GroupState* rootWorkers = f.group("worker");
  ASSERT_NE(rootWorkers, nullptr);
  EXPECT_EQ(f.cpu("worker"), 8 * second);
  EXPECT_EQ(rootWorkers->instances, 2u);
  EXPECT_EQ(rootWorkers->memory, 5120u);
  // Only one instance has a disk figure: the sum is of those that have one.
  EXPECT_EQ(combined(rootWorkers->ended.diskBytes, rootWorkers->live.diskBytes), 100u);
  EXPECT_EQ(f.cpu("worker", "alice"), 7 * second);
  EXPECT_EQ(f.cpu("a-very-long-program"), 1 * second);
  // No instance has a disk figure: the group has none, not 0.
  EXPECT_FALSE(combined(f.group("worker", "alice")->ended.diskBytes, f.group("worker", "alice")->live.diskBytes));
  EXPECT_FALSE(f.group("worker", "alice")->memory);
}

TEST(ProcessGroups, AGroupCounterNeverGoesDownAsInstancesEndOrGoBack) {
  GroupsFixture f;
  f.collect(1, {{1, "sh", "root", 2 * second}, {2, "sh", "root", 3 * second}});
  EXPECT_EQ(f.cpu("sh"), 5 * second);
  // pid 2 ends: missing once it is still held, missing twice its last total moves to ended.
  f.collect(2, {{1, "sh", "root", 4 * second}});
  EXPECT_EQ(f.cpu("sh"), 7 * second);
  EXPECT_EQ(f.group("sh")->instances, 1u);
  f.collect(3, {{1, "sh", "root", 4 * second}});
  EXPECT_EQ(f.cpu("sh"), 7 * second);
  EXPECT_EQ(f.group("sh")->ended.cpuNanoseconds, 3 * second);
  EXPECT_EQ(f.groups.instanceCount(), 1u);
  // A figure that goes back (a glitch of the source) keeps the highest seen.
  f.collect(4, {{1, "sh", "root", 1 * second}});
  EXPECT_EQ(f.cpu("sh"), 7 * second);
  // A new instance with a reused pid but another start time is a new contribution.
  f.collect(5, {{1, "sh", "root", 6 * second}, {2, "sh", "root", 1 * second, std::nullopt, std::nullopt, 500}});
  EXPECT_EQ(f.cpu("sh"), 10 * second);
}

TEST(ProcessGroups, AnInstanceMissingFromOneCollectionIsNotCountedTwice) {
  GroupsFixture f;
  f.collect(1, {{1, "a", "root", 2 * second}, {2, "a", "root", 3 * second}});
  f.collect(2, {{1, "a", "root", 2 * second}});
  f.collect(3, {{1, "a", "root", 2 * second}, {2, "a", "root", 4 * second}});
  EXPECT_EQ(f.cpu("a"), 6 * second);
  EXPECT_FALSE(f.group("a")->ended.cpuNanoseconds);
  EXPECT_EQ(f.lookups, 2) << "the user is looked up once per instance";
}

TEST(ProcessGroups, IdleGroupsKeepTheirCountersForTheRetentionTimeThenGo) {
  GroupsFixture f(GroupSettings{60 * second, 100});
  f.collect(1, {{1, "job", "root", 2 * second}, {9, "init", "root", 1}});
  const double created = f.group("job")->createdSeconds;
  f.collect(2, {{9, "init", "root", 1}});
  f.collect(3, {{9, "init", "root", 1}});  // job's instance has ended: the group is idle since 3 s
  ASSERT_NE(f.group("job"), nullptr);
  EXPECT_EQ(f.group("job")->instances, 0u);
  EXPECT_EQ(f.cpu("job"), 2 * second);
  f.collect(62, {{9, "init", "root", 1}});
  ASSERT_NE(f.group("job"), nullptr) << "59 s idle";
  f.collect(63, {{9, "init", "root", 1}});
  EXPECT_EQ(f.group("job"), nullptr) << "60 s idle";
  // Back after it went: counted afresh, with a new creation time so a scraper sees a reset.
  f.collect(64, {{5, "job", "root", 1 * second, std::nullopt, std::nullopt, 60 * second}, {9, "init", "root", 1}});
  EXPECT_EQ(f.cpu("job"), 1 * second);
  EXPECT_GT(f.group("job")->createdSeconds, created);
  // A group that is live again before the end of its retention is no longer idle.
  f.collect(65, {{9, "init", "root", 1}});
  f.collect(66, {{9, "init", "root", 1}});
  EXPECT_NE(f.group("job")->idleSince, 0u);
  f.collect(67, {{6, "job", "root", 1, std::nullopt, std::nullopt, 66 * second}, {9, "init", "root", 1}});
  EXPECT_EQ(f.group("job")->idleSince, 0u);
  EXPECT_EQ(f.cpu("job"), 1 * second + 1);
}

TEST(ProcessGroups, BeyondTheGroupLimitTheLongestIdleGoFirstAndLiveOnesStay) {
  GroupsFixture f(GroupSettings{3600 * second, 3});
  f.collect(1, {{1, "a", "root", 1}, {2, "b", "root", 1}, {3, "c", "root", 1}});
  f.collect(2, {{2, "b", "root", 1}, {3, "c", "root", 1}});
  f.collect(3, {{2, "b", "root", 1}, {3, "c", "root", 1}});  // a idle since 3
  f.collect(4, {{3, "c", "root", 1}});
  f.collect(5, {{3, "c", "root", 1}});  // b idle since 5
  ASSERT_EQ(f.groups.groups().size(), 3u);
  f.collect(6, {{3, "c", "root", 1}, {4, "d", "root", 1}});
  EXPECT_EQ(f.group("a"), nullptr);
  EXPECT_NE(f.group("b"), nullptr);
  // More live groups than the limit: none of them is dropped.
  f.collect(7, {{3, "c", "root", 1}, {4, "d", "root", 1}, {5, "e", "root", 1}, {6, "f", "root", 1}});
  EXPECT_EQ(f.group("b"), nullptr);
  EXPECT_EQ(f.groups.groups().size(), 4u);
}

TEST(ProcessGroups, JoinsEnergyByPidAndLeavesGroupsWithoutReadingsAbsent) {
  GroupsFixture f;
  f.collect(1, {{1, "app", "root", 1}, {2, "app", "root", 1}, {3, "idle", "root", 1}},
            {{1, 2.5}, {2, 0.5}, {77, 9.0} /* a process the snapshot does not show */});
  EXPECT_EQ(f.group("app")->energyImpact, 3.0);
  EXPECT_FALSE(f.group("idle")->energyImpact);
  f.collect(2, {{1, "app", "root", 1}, {2, "app", "root", 1}, {3, "idle", "root", 1}});
  EXPECT_FALSE(f.group("app")->energyImpact) << "no energy reply this time";
}

TEST(ProcessGroups, TopOrdersByCpuRateSinceTheLastCollection) {
  GroupsFixture f(GroupSettings{.topProcesses = 5});
  // At 10 s: averages since start (pid 1: 8 s over 9 s; pid 2: 1 s over 1 s).
  f.collect(10, {{1, "old", "root", 8 * second},
                 {2, "new", "root", 1 * second, std::nullopt, std::nullopt, 9 * second},
                 {3, "tie", "root", 1 * second, std::nullopt, std::nullopt, 9 * second}});
  auto top = f.groups.top(2);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].process->id, 2);  // 1.0 per second, ahead of pid 3 by the lower pid
  EXPECT_EQ(top[1].process->id, 3);
  // Between 10 s and 12 s: pid 1 used 2 s (1.0/s), pid 2 none, pid 3 1 s (0.5/s).
  f.collect(12, {{1, "old", "root", 10 * second},
                 {2, "new", "root", 1 * second, std::nullopt, std::nullopt, 9 * second},
                 {3, "tie", "root", 2 * second, std::nullopt, std::nullopt, 9 * second}});
  top = f.groups.top(5);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].process->id, 1);
  EXPECT_DOUBLE_EQ(top[0].cpuSecondsPerSecond, 1.0);
  EXPECT_EQ(top[1].process->id, 3);
  EXPECT_EQ(*top[1].user, "root");
  EXPECT_TRUE(f.groups.top(0).empty());
}

TEST(ProcessGroups, FoldsKernelThreadsByKindUnlessAskedNotTo) {
  for (const bool fold : {true, false}) {
    GroupsFixture f(GroupSettings{600 * second, 100, fold});
    f.kernelThreads = {2, 3, 4, 5};
    f.collect(1, {{2, "kthreadd", "root", 1},
                  {3, "kworker/3:1H", "root", 2},
                  {4, "kworker/u30:2", "root", 3},
                  {5, "irq/24-ACPI:Ged", "root", 4},
                  // A user process of the same name is not a kernel thread.
                  {6, "kworker/0:0", "root", 5}});
    if (fold) {
      EXPECT_EQ(f.cpu("[kworker]"), 5u);
      EXPECT_EQ(f.cpu("[kthreadd]"), 1u);
      EXPECT_EQ(f.cpu("[irq]"), 4u);
      EXPECT_EQ(f.cpu("kworker/0:0"), 5u);
      EXPECT_EQ(f.groups.groups().size(), 4u);
    } else {
      EXPECT_EQ(f.cpu("kworker/3:1H"), 2u);
      EXPECT_EQ(f.groups.groups().size(), 5u);
    }
  }
}

TEST(ProcessGroups, GroupsByTheNameAsShownSoThatNamesThatReadAlikeMakeOneSeries) {
  GroupsFixture f;
  f.collect(1, {// A terminal escape and an override are written out, in the name and in the user.
                {1, "top\x1B[2J", "root", 1 * second},
                {2, "evil\xE2\x80\xAEgpj.sh", "eve\xE2\x80\x8B", 2 * second},
                // A name that spells the escape out reads the same: one group, not two series
                // with the same labels.
                {3, "top\\x1B[2J", "root", 4 * second}});
  EXPECT_EQ(f.groups.groups().size(), 2u);
  EXPECT_EQ(f.cpu("top\\x1B[2J"), 5 * second);
  EXPECT_EQ(f.cpu("evil\\u202Egpj.sh", "eve\\u200B"), 2 * second);
}

TEST(ProcessGroups, ASnapshotNotLaterThanTheLastIsIgnored) {
  GroupsFixture f;
  f.collect(5, {{1, "a", "root", 2 * second}});
  f.collect(5, {{1, "a", "root", 9 * second}});
  f.collect(4, {});
  EXPECT_EQ(f.cpu("a"), 2 * second);
  EXPECT_EQ(f.group("a")->instances, 1u);
}

// The busiest processes are picked while the records stream by: of many, only the
// `topProcesses` busiest are kept, busiest first, with ties to the lower pid.
TEST(ProcessGroups, TopKeepsOnlyTheBusiestOfManyInOrder) {
  GroupsFixture f(GroupSettings{.topProcesses = 3});
  std::vector<testing::ProcessRow> rows;
  // Rates since start at 10 s (each started at 1 ns): pid p used p % 7 seconds.
  for (int pid = 1; pid <= 40; ++pid)
    rows.push_back({pid, "worker", "root", static_cast<std::uint64_t>(pid % 7) * second});
  f.collect(10, rows);
  const std::vector<InstanceView> top = f.groups.top(10);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].process->id, 6);  // 6 s, the first of 6, 13, 20, 27, 34
  EXPECT_EQ(top[1].process->id, 13);
  EXPECT_EQ(top[2].process->id, 20);
  EXPECT_EQ(f.groups.top(1).size(), 1u);
}

// The snapshot after the one at 10 s of pids 1 and 2: pid 1 grown to 9 s, pid 2 gone, pid 3
// new (owned by root); encoded.
Bytes laterSnapshot(GroupsFixture& f) {
  CounterSnapshot later;
  later.time = 20 * second;
  later.processes = {ProcessCounters{1, 1, "app", std::nullopt, 9 * second, std::nullopt, std::nullopt, std::nullopt},
                     ProcessCounters{3, 1, "new", std::nullopt, 1 * second, std::nullopt, std::nullopt, std::nullopt}};
  f.users[3] = "root";
  return later.encoded();
}

// A reply cut inside a record is refused whole: nothing of it is folded in, and the next good
// snapshot is measured against the last good one.
TEST(ProcessGroups, ACutSnapshotChangesNothing) {
  GroupsFixture f(GroupSettings{.topProcesses = 2});
  f.collect(10, {{1, "app", "root", 2 * second}, {2, "app", "root", 3 * second}});
  const Bytes whole = laterSnapshot(f);
  const Bytes cut(whole.begin(), whole.end() - 3);
  EXPECT_FALSE(f.groups.update(cut, {}, 1020.0));
  EXPECT_EQ(f.cpu("app"), 5 * second);
  EXPECT_EQ(f.group("new"), nullptr);
  EXPECT_EQ(f.groups.instanceCount(), 2u);
  ASSERT_EQ(f.groups.top(2).size(), 2u);
  EXPECT_TRUE(f.groups.update(whole, {}, 1020.0));
  EXPECT_EQ(f.cpu("app"), 9 * second + 3 * second);  // pid 2 missed once: still counted
  ASSERT_NE(f.group("new"), nullptr);
}

// The groups as the families show them, for comparing two ways of folding.
std::vector<std::string> shown(const ProcessGroups& groups) {
  std::vector<std::string> lines;
  for (const auto& [key, group] : groups.groups()) {
    lines.push_back(key.name + "/" + key.user + " cpu=" +
                    std::to_string(combined(group.ended.cpuNanoseconds, group.live.cpuNanoseconds).value_or(0)) +
                    " n=" + std::to_string(group.instances) + " memory=" + std::to_string(group.memory.value_or(0)) +
                    " energy=" + std::to_string(group.energyImpact.value_or(-1)));
  }
  return lines;
}

TEST(ProcessGroups, ASnapshotFoldedInPiecesFoldsAsTheWholeDoes) {
  GroupsFixture whole, pieces;
  const std::vector<std::vector<testing::ProcessRow>> collections = {
      {{1, "app", "root", 2 * second, 10, 4096}, {2, "app", "alice", 3 * second}, {3, "tool", "root", 1 * second}},
      {{1, "app", "root", 5 * second, 20, 4096}, {4, "app", "root", 1 * second, std::nullopt, 512}},
      {{1, "app", "root", 6 * second, 20, 8192}}};
  EnergyImpacts energy;
  energy.add(1, 1.5);
  energy.seal();
  for (std::size_t i = 0; i < collections.size(); ++i) {
    CounterSnapshot snapshot;
    snapshot.time = (10 + 10 * i) * second;
    for (const testing::ProcessRow& row : collections[i]) {
      whole.users[row.pid] = pieces.users[row.pid] = row.user;
      snapshot.processes.push_back(
          ProcessCounters{row.pid, row.start, row.name, std::nullopt, row.cpu, row.memory, row.disk, std::nullopt});
    }
    const Bytes bytes = snapshot.encoded();
    ASSERT_TRUE(whole.groups.update(bytes, energy, 1000.0));
    ProcessGroups::Fold fold = pieces.groups.beginUpdate(energy, 1000.0);
    for (std::size_t at = 0; at < bytes.size(); at += 5) {
      ASSERT_TRUE(
          fold.add(std::span<const std::uint8_t>(bytes).subspan(at, std::min<std::size_t>(5, bytes.size() - at))));
    }
    ASSERT_TRUE(fold.finish());
    EXPECT_EQ(shown(pieces.groups), shown(whole.groups)) << "collection " << i;
    EXPECT_EQ(pieces.groups.instanceCount(), whole.groups.instanceCount()) << "collection " << i;
  }
}

// A fold cut short is not finished; what it folded before the cut are the service's own totals,
// so the next whole snapshot gives the figures it would have given anyway.
TEST(ProcessGroups, AFoldCutShortIsUnfinishedAndTheNextSnapshotPutsAllRight) {
  GroupsFixture f;
  f.collect(10, {{1, "app", "root", 2 * second}, {2, "app", "root", 3 * second}});
  const Bytes whole = laterSnapshot(f);
  const EnergyImpacts noEnergy;
  ProcessGroups::Fold cut = f.groups.beginUpdate(noEnergy, 1020.0);
  EXPECT_TRUE(cut.add(std::span<const std::uint8_t>(whole).first(whole.size() - 3)));
  EXPECT_FALSE(cut.finish());
  EXPECT_TRUE(f.groups.update(whole, {}, 1020.0));
  EXPECT_EQ(f.cpu("app"), 9 * second + 3 * second);  // pid 2 missed once: still counted
  EXPECT_EQ(f.cpu("new"), 1 * second);
  EXPECT_EQ(f.groups.instanceCount(), 3u);
}

TEST(EnergyImpacts, LooksUpByPidAndTheLastAddedOfAPidCounts) {
  EnergyImpacts impacts;
  for (const auto& [pid, impact] :
       std::vector<std::pair<std::int32_t, double>>{{5, 1.0}, {3, 2.0}, {-1, 0.5}, {5, 4.0}, {9, 3.0}, {5, 6.0}}) {
    impacts.add(pid, impact);
  }
  impacts.seal();
  const std::pair<std::int32_t, std::optional<double>> cases[] = {
      {5, 6.0}, {3, 2.0}, {-1, 0.5}, {9, 3.0}, {4, std::nullopt}, {0, std::nullopt}, {10, std::nullopt}};
  for (const auto& [pid, expected] : cases) EXPECT_EQ(impacts.of(pid), expected) << pid;
  impacts.clear();
  impacts.seal();
  EXPECT_EQ(impacts.of(5), std::nullopt);
}

}  // namespace
}  // namespace tessary::exporter
