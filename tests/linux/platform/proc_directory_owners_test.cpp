// A process's owner from its procfs directory, on this machine's real processes.
#include "platform/linux/proc_directory_owners.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace tessary {
namespace {

// A forked child that takes `userID` as its real, effective and saved uid (and so is no
// longer dumpable: its procfs files show root), then waits to be killed.
class ChildAsUser {
 public:
  explicit ChildAsUser(uid_t userID) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char changed = ::setresuid(userID, userID, userID) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &changed, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char changed = 'n';
    ok_ = pid_ > 0 && ::read(ready[0], &changed, 1) == 1 && changed == 'y';
    ::close(ready[0]);
  }
  ~ChildAsUser() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = pid_;
    pid_ = -1;
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  pid_t ended() const { return ended_; }

 private:
  pid_t pid_ = -1, ended_ = -1;
  bool ok_ = false;
};

// The boot-time clock, the time line of procfs start times.
std::uint64_t bootNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

TEST(ProcDirectoryOwners, TheEffectiveUserNowOfAProcessStartedByThenAndNothingForWhatIsGone) {
  const auto owners = platform::linux_os::makeProcDirectoryOwners();
  const std::uint64_t now = bootNanoseconds();
  EXPECT_EQ(owners->ownerOf(::getpid(), now), ::geteuid());
  EXPECT_EQ(owners->ownerOf(::getpid(), 0), std::nullopt) << "this process started after boot";
  EXPECT_EQ(owners->ownerOf(0, now), std::nullopt);
  EXPECT_EQ(owners->ownerOf(-1, now), std::nullopt);
  EXPECT_EQ(platform::linux_os::makeProcDirectoryOwners("/nonexistent")->ownerOf(::getpid(), now), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "a child of another user needs root";
  // A clock tick before the child starts: procfs counts starts in ticks.
  const std::uint64_t beforeChild = bootNanoseconds() - 20'000'000;
  ChildAsUser child(4321);
  ASSERT_TRUE(child.ok());
  // Not dumpable after the change of user, yet its directory shows the user, not root.
  EXPECT_EQ(owners->ownerOf(child.pid(), bootNanoseconds()), 4321u);
  EXPECT_EQ(owners->ownerOf(child.pid(), beforeChild), std::nullopt) << "started after the time asked about";
  child.end();
  EXPECT_EQ(owners->ownerOf(child.ended(), bootNanoseconds()), std::nullopt);
}

}  // namespace
}  // namespace tessary
