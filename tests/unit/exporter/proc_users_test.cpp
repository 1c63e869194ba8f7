/*
 * Checks how a sampled process is given its user and its kernel thread flag, first against a
 * made-up proc tree, then against the running system. A ProcessCounters carries the pid together
 * with a start time, because a pid alone may have been handed to another process since the sample.
 * The identity is therefore found by pid but only counts when the start in the stat file agrees.
 * Every miss shows as an empty user and not as an error.
 */
#include "proc_users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "proc_tree.h"
#include "system/clock_ticks.h"

namespace tessary::exporter {
namespace {

constexpr std::uint64_t startTicks = 4'200;

protocol::ProcessCounters processOf(std::int32_t pid, std::uint64_t start) {
  protocol::ProcessCounters process;
  process.id = pid;
  process.start = start;
  return process;
}

// A stat line whose start time (the 22nd field) is `ticks`.
std::string statStartingAt(std::int32_t pid, std::uint64_t ticks) {
  return std::to_string(pid) + " (sh) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(ticks) + " 0 0\n";
}

TEST(ProcUsers, EffectiveUserAndKernelThreadOfTheSampledInstance) {
  struct Case {
    std::int32_t pid;
    std::string status;  // empty: no such process
    std::string user;
    bool kernelThread;
    std::uint64_t ticks = startTicks;  // the start its stat shows
  };
  const Case cases[] = {
      {40, "Name:\tsh\nPPid:\t1\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", "root", false},  // effective, not real
      {41, "Name:\tsh\nPPid:\t1\nUid:\t0\t3999999999\t0\t0\n", "3999999999", false},        // no passwd entry
      {42, "Name:\tkworker/0:1\nPPid:\t2\nKthread:\t1\nUid:\t0\t0\t0\t0\n", "root", true},
      {43, "Name:\tsh\nUid:\t1000\n", "", false},  // no effective uid to name
      {44, "", "", false},
      // The pid now names a process started later than the sampled one: not its user.
      {45, "Name:\tsh\nPPid:\t1\nUid:\t0\t0\t0\t0\n", "", false, startTicks + 1},
  };
  system::ProcTree tree;
  for (const Case& c : cases) {
    // Pid 44 gets neither file, so the lookup meets a pid that is absent from the tree.
    if (c.status.empty()) continue;
    tree.write(c.pid, "status", c.status);
    tree.write(c.pid, "stat", statStartingAt(c.pid, c.ticks));
  }
  ProcUsers users(tree.root());
  for (const Case& c : cases) {
    // Each pid is asked for with a start of 4200 ticks in nanoseconds. Pid 45 shows 4201, and that
    // single tick is enough to leave its user empty.
    const InstanceIdentity identity = users.identityOf(processOf(c.pid, system::clockTicksToNanoseconds(startTicks)));
    EXPECT_EQ(identity.user, c.user) << c.pid;
    EXPECT_EQ(identity.kernelThread, c.kernelThread) << c.pid;
  }
}

TEST(ProcUsers, NamesTheUserOfALiveProcessAndNobodyForAGoneOne) {
  ProcUsers users;
  const passwd* account = getpwuid(geteuid());
  system::ProcfsRoot root;
  const Result<system::ProcessDirectory, system::ReadError> self = root.process(getpid());
  ASSERT_TRUE(self.ok());
  const Result<system::StatFields, system::ReadError> stat = self.value().stat();
  ASSERT_TRUE(stat.ok());
  const InstanceIdentity identity =
      users.identityOf(processOf(getpid(), system::clockTicksToNanoseconds(stat.value().startTicks)));
  // A user id without a passwd entry, common in containers, is expected as its number.
  EXPECT_EQ(identity.user, account != nullptr ? account->pw_name : std::to_string(geteuid()));
  EXPECT_FALSE(identity.kernelThread);
  // Linux never hands out a pid this high, so no live process can answer.
  EXPECT_EQ(users.identityOf(processOf(0x7fffffff, 0)).user, "");
}

}  // namespace
}  // namespace tessary::exporter
