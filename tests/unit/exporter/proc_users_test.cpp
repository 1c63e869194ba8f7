#include "proc_users.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace tessary::exporter {
namespace {

TEST(ProcUsers, ReadsTheEffectiveUidFromStatus) {
  const struct {
    const char* status;
    std::optional<std::uint32_t> uid;
  } cases[] = {
      {"Name:\tsh\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t0\n", 0u},
      {"Name:\tsh\nUid:\t0\t4294967294\t0\t0\n", 4294967294u},
      {"Name:\tsh\nUid:\t1000\n", std::nullopt},
      {"Name:\tsh\nUid:\tx\t1\n", std::nullopt},
      {"Name:\tsh\nGid:\t1\t2\n", std::nullopt},
      {"Uid:\t1\t2\n", std::nullopt},  // not a line of its own: status never starts with it
  };
  for (const auto& c : cases) EXPECT_EQ(effectiveUidFromStatus(c.status), c.uid) << c.status;
}

TEST(ProcUsers, NamesTheUserOfALiveProcessAndNobodyForAGoneOne) {
  ProcUsers users;
  protocol::ProcessCounters self;
  self.id = getpid();
  const passwd* account = getpwuid(geteuid());
  EXPECT_EQ(users.userOf(self), account != nullptr ? account->pw_name : std::to_string(geteuid()));
  protocol::ProcessCounters gone;
  gone.id = 0x7fffffff;
  EXPECT_EQ(users.userOf(gone), "");
}

}  // namespace
}  // namespace tessary::exporter
