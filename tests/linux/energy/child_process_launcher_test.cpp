#include "platform/linux/child_process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "child_runner.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Reason = platform::ChildTermination::Reason;

class ChildProcessLauncherTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::ChildProcessLauncher> launcher = platform::linux_os::makeChildProcessLauncher();
};

TEST_F(ChildProcessLauncherTest, PassesArgumentsExactlyAndReportsTheEnd) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output;
    Reason reason;
    int status;
  };
  const Case cases[] = {
      {{"-c", "printf '%s|' \"$0\" \"$@\"", "zero", "a b", "", "*"}, "zero|a b||*|", Reason::exit, 0},
      {{"-c", "exit 3"}, "", Reason::exit, 3},
      {{"-c", "kill -9 $$"}, "", Reason::uncaughtSignal, 9},
      {{"-c", "kill -15 $$"}, "", Reason::uncaughtSignal, 15},
  };
  for (const Case& c : cases) {
    testing::ChildRun run(*launcher, "/bin/sh", c.arguments);
    ASSERT_TRUE(run.child()) << run.launched.error().description;
    EXPECT_GT(run.child()->processIdentifier(), 0);
    const std::optional<platform::ChildTermination> how = run.waitForEnd(10s);
    ASSERT_TRUE(how);
    EXPECT_EQ(how->reason, c.reason);
    EXPECT_EQ(how->status, c.status);
    // Output read after the end is allowed to trail in; give it a moment.
    for (int i = 0; i < 50 && run.output() != c.output; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(run.output(), c.output);
  }
}

TEST_F(ChildProcessLauncherTest, ChildGetsOnlyItsThreeStandardDescriptors) {
  // A descriptor opened without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  ASSERT_LT(leaky, 64);
  // Only shell built-ins look at the descriptors, so none of the shell's own are opened meanwhile.
  testing::ChildRun run(*launcher, "/bin/sh",
                        {"-c",
                         "for n in $(seq 0 64); do [ -e /proc/$$/fd/$n ] && echo open=$n; done; "
                         "echo in=$(readlink /proc/$$/fd/0) err=$(readlink /proc/$$/fd/2) end"});
  ASSERT_TRUE(run.child());
  ASSERT_TRUE(run.waitForEnd(10s));
  ::close(leaky);
  std::string listing = run.output();
  for (int i = 0; i < 50 && listing.find("end") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    listing = run.output();
  }
  EXPECT_EQ(listing, "open=0\nopen=1\nopen=2\nin=/dev/null err=/dev/null end\n");
}

// A parent killed by SIGKILL runs no code of its own; the child must end anyway. A middle
// process launches the child and is killed; this process, as the subreaper, inherits the
// orphan and sees how it ended. Not a fixture test: the fork happens with no launcher (and
// so no thread) in this process.
TEST(ChildProcessLauncherParentDeath, TheChildIsKilledWithItsKilledParent) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(pids[0]);
    auto launcher = platform::linux_os::makeChildProcessLauncher();
    platform::LaunchResult launched = launcher->launch(platform::ChildDescription{
        "/bin/sleep", {"1000"}, [](Bytes) {}, [](platform::SupervisedChild&, platform::ChildTermination) {}});
    const pid_t child = launched ? launched.value()->processIdentifier() : -1;
    if (write(pids[1], &child, sizeof child) != sizeof child) _exit(1);
    for (;;) pause();
  }
  close(pids[1]);
  pid_t child = -1;
  ASSERT_EQ(read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(pids[0]);
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(middle, SIGKILL), 0);
  ASSERT_EQ(waitpid(middle, nullptr, 0), middle);

  // The orphan is ours now; a bound on the wait, so that a fault fails instead of hanging.
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 200 && (reaped = waitpid(child, &status, WNOHANG)) == 0; ++i) std::this_thread::sleep_for(50ms);
  if (reaped == 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(reaped, child) << "the child outlived its killed parent by 10 s";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ChildProcessLauncherTest, LaunchFailureIsAnErrorValue) {
  const platform::LaunchResult result = launcher->launch(
      platform::ChildDescription{"/nonexistent/tool", {}, [](Bytes) {}, [](platform::SupervisedChild&, auto) {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "No such file or directory");
}

TEST_F(ChildProcessLauncherTest, TerminateAndStopReading) {
  testing::ChildRun run(*launcher, "/bin/sh", {"-c", "while :; do echo tick; sleep 0.05; done"});
  ASSERT_TRUE(run.child());
  run.waitForOutput(2, 5s, '\n');
  run.child()->stopReading();
  std::this_thread::sleep_for(200ms);
  const std::string stopped = run.output();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.output(), stopped) << "no output calls after stopReading";
  run.child()->terminate();
  const std::optional<platform::ChildTermination> how = run.waitForEnd(10s);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->reason, Reason::uncaughtSignal);
  EXPECT_TRUE(how->status == 15 || how->status == 13) << how->status;  // 13: it wrote into the closed pipe first
}

}  // namespace
}  // namespace tessary
