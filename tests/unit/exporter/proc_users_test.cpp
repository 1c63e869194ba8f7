#include "proc_users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "proc_tree.h"

namespace tessary::exporter {
namespace {

protocol::ProcessCounters processOf(std::int32_t pid) {
  protocol::ProcessCounters process;
  process.id = pid;
  return process;
}

TEST(ProcUsers, EffectiveUserAndKernelThreadFromStatus) {
  struct Case {
    std::int32_t pid;
    std::string status;  // empty: no such process
    std::string user;
    bool kernelThread;
  };
  const Case cases[] = {
      {40, "Name:\tsh\nPPid:\t1\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", "root", false},  // effective, not real
      {41, "Name:\tsh\nPPid:\t1\nUid:\t0\t3999999999\t0\t0\n", "3999999999", false},        // no passwd entry
      {42, "Name:\tkworker/0:1\nPPid:\t2\nKthread:\t1\nUid:\t0\t0\t0\t0\n", "root", true},
      {43, "Name:\tsh\nUid:\t1000\n", "", false},  // no effective uid to name
      {44, "", "", false},
  };
  system::ProcTree tree;
  for (const Case& c : cases) {
    if (!c.status.empty()) tree.write(c.pid, "status", c.status);
  }
  ProcUsers users(tree.root());
  for (const Case& c : cases) {
    const InstanceIdentity identity = users.identityOf(processOf(c.pid));
    EXPECT_EQ(identity.user, c.user) << c.pid;
    EXPECT_EQ(identity.kernelThread, c.kernelThread) << c.pid;
  }
}

TEST(ProcUsers, NamesTheUserOfALiveProcessAndNobodyForAGoneOne) {
  ProcUsers users;
  const passwd* account = getpwuid(geteuid());
  const InstanceIdentity identity = users.identityOf(processOf(getpid()));
  EXPECT_EQ(identity.user, account != nullptr ? account->pw_name : std::to_string(geteuid()));
  EXPECT_FALSE(identity.kernelThread);
  EXPECT_EQ(users.identityOf(processOf(0x7fffffff)).user, "");
}

}  // namespace
}  // namespace tessary::exporter
