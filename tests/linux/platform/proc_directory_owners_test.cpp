// A process's owner from its procfs directory, on this machine's real processes.
#include "platform/linux/proc_directory_owners.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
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

TEST(ProcDirectoryOwners, TheEffectiveUserNowAndNothingForWhatIsGone) {
  const auto owners = platform::linux_os::makeProcDirectoryOwners();
  EXPECT_EQ(owners->ownerOf(::getpid()), ::geteuid());
  EXPECT_EQ(owners->ownerOf(0), std::nullopt);
  EXPECT_EQ(owners->ownerOf(-1), std::nullopt);
  EXPECT_EQ(platform::linux_os::makeProcDirectoryOwners("/nonexistent")->ownerOf(::getpid()), std::nullopt);
  if (::geteuid() != 0) GTEST_SKIP() << "a child of another user needs root";
  ChildAsUser child(4321);
  ASSERT_TRUE(child.ok());
  // Not dumpable after the change of user, yet its directory shows the user, not root.
  EXPECT_EQ(owners->ownerOf(child.pid()), 4321u);
  child.end();
  EXPECT_EQ(owners->ownerOf(child.ended()), std::nullopt);
}

}  // namespace
}  // namespace tessary
