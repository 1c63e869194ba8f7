#include "proc_users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tessary::exporter {
namespace {

TEST(ProcUsers, ReadsTheEffectiveUidAndKernelThreadsFromStatus) {
  const struct {
    const char* status;
    std::int32_t pid;
    std::optional<std::uint32_t> uid;
    bool kernelThread;
  } cases[] = {
      {"Name:\tsh\nUmask:\t0022\nPPid:\t1\nUid:\t1000\t0\t0\t0\nGid:\t0\n", 40, 0u, false},
      {"Name:\tsh\nUid:\t0\t4294967294\t0\t0\n", 40, 4294967294u, false},
      {"Name:\tsh\nUid:\t1000\n", 40, std::nullopt, false},
      {"Name:\tsh\nUid:\tx\t1\n", 40, std::nullopt, false},
      {"Name:\tsh\nUid:\t1\t2x\n", 40, std::nullopt, false},
      {"Name:\tsh\nGid:\t1\t2\n", 40, std::nullopt, false},
      {"Uid:\t1\t2\n", 40, std::nullopt, false},  // not a line of its own: status never starts with it
      // Kernel threads: the Kthread line where the kernel has it, else the parent.
      {"Name:\tkworker/0:1\nPPid:\t2\nKthread:\t1\nUid:\t0\t0\t0\t0\n", 9, 0u, true},
      {"Name:\tinit\nPPid:\t0\nKthread:\t0\nUid:\t0\t0\t0\t0\n", 1, 0u, false},
      {"Name:\tkworker/0:1\nPPid:\t2\nUid:\t0\t0\t0\t0\n", 9, 0u, true},
      {"Name:\tkthreadd\nPPid:\t0\nUid:\t0\t0\t0\t0\n", 2, 0u, true},
      {"Name:\tsh\nPPid:\t20\nUid:\t0\t0\t0\t0\n", 9, 0u, false},
  };
  for (const auto& c : cases) {
    const StatusIdentity identity = parseStatus(c.status, c.pid);
    EXPECT_EQ(identity.effectiveUid, c.uid) << c.status;
    EXPECT_EQ(identity.kernelThread, c.kernelThread) << c.status;
  }
}

TEST(ProcUsers, NamesTheUserOfALiveProcessAndNobodyForAGoneOne) {
  ProcUsers users;
  protocol::ProcessCounters self;
  self.id = getpid();
  const passwd* account = getpwuid(geteuid());
  const InstanceIdentity identity = users.identityOf(self);
  EXPECT_EQ(identity.user, account != nullptr ? account->pw_name : std::to_string(geteuid()));
  EXPECT_FALSE(identity.kernelThread);
  protocol::ProcessCounters gone;
  gone.id = 0x7fffffff;
  EXPECT_EQ(users.identityOf(gone).user, "");
}

}  // namespace
}  // namespace tessary::exporter
