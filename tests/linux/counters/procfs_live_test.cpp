// The counters sample through the procfs layer on this machine's real processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "counters/counters.h"
#include "daemon_counters.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/procfs_process_info.h"

extern char** environ;

namespace tessary {
namespace {

namespace fs = std::filesystem;

// A child started with posix_spawn, killed and reaped when it goes out of scope.
class Child {
 public:
  explicit Child(const std::string& program, const std::string& argument = "30") {
    std::string arg0 = program, arg1 = argument;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class ProcfsLive : public testing::Test {
 protected:
  const protocol::ProcessCounters* self(const protocol::CounterSnapshot& snapshot) const {
    return find(snapshot, getpid());
  }
  static const protocol::ProcessCounters* find(const protocol::CounterSnapshot& snapshot, std::int32_t pid) {
    for (const protocol::ProcessCounters& p : snapshot.processes) {
      if (p.id == pid) return &p;
    }
    return nullptr;
  }
  // Waits until the child has replaced its image (its comm no longer that of this test).
  static void awaitExec(pid_t pid, const std::string& comm) {
    for (int i = 0; i < 200; ++i) {
      std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
      std::string now;
      std::getline(file, now);
      if (now == comm) return;
      usleep(10'000);
    }
  }

  // This process's descriptors of /proc/<pid> and of the files in it.
  static int descriptorsInto(pid_t pid) {
    const std::string directory = "/proc/" + std::to_string(pid);
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const std::string target = fs::read_symlink(entry.path(), error).string();
      if (!error && (target == directory || target.rfind(directory + "/", 0) == 0)) ++count;
    }
    return count;
  }

  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime{clock};
  std::unique_ptr<platform::ProcessInfo> info = platform::linux_os::makeProcfsProcessInfo();
  testing_fixtures::DaemonCounters daemon{*info, uptime};
  counters::Counters& counters = daemon.counters;
};

TEST_F(ProcfsLive, ListsThisProcessWithItsRealPidStartAndName) {
  const protocol::CounterSnapshot snapshot = daemon.sampleNaming(getpid());
  const protocol::ProcessCounters* me = self(snapshot);
  ASSERT_NE(me, nullptr);
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) fields >> field;  // starttime is field 22
  EXPECT_EQ(me->start, uptime.nanoseconds(std::stoull(field)));
  EXPECT_LE(me->start, snapshot.time);
  // The binary's name is longer than the kernel's 15 bytes; the sample shows all of it.
  EXPECT_EQ(me->name, fs::read_symlink("/proc/self/exe").filename().string());
  EXPECT_GT(me->name.size(), 15u);
  EXPECT_TRUE(me->cpuNanoseconds && me->memory && me->diskBytes);
  EXPECT_NE(find(snapshot, 1), nullptr);  // init is visible to everyone, io refused or not
}

TEST_F(ProcfsLive, CpuMemoryAndDiskGrowWithTheWork) {
  const protocol::CounterSnapshot before = counters.takeSnapshot(0);
  ASSERT_NE(self(before), nullptr);

  // 300 ms of this process's own CPU time, however busy the machine is.
  const auto cpuSeconds = [] {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  };
  const double burnUntil = cpuSeconds() + 0.3;
  volatile std::uint64_t spin = 0;
  while (cpuSeconds() < burnUntil) spin = spin + 1;

  constexpr std::size_t bufferBytes = 64u << 20;
  std::vector<char> buffer(bufferBytes);
  std::memset(buffer.data(), 1, buffer.size());

  const fs::path file = fs::current_path() / ("tessary-disk-" + std::to_string(getpid()));
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, buffer.data(), 4u << 20), static_cast<ssize_t>(4u << 20));
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  fs::remove(file);

  const protocol::CounterSnapshot after = counters.takeSnapshot(0);
  ASSERT_NE(self(after), nullptr);
  EXPECT_EQ(self(after)->start, self(before)->start);
  EXPECT_GE(*self(after)->cpuNanoseconds - *self(before)->cpuNanoseconds,
            250'000'000u);  // of 300 ms burnt, counted in 10 ms ticks
  const std::int64_t grown =
      static_cast<std::int64_t>(*self(after)->memory) - static_cast<std::int64_t>(*self(before)->memory);
  EXPECT_GT(grown, static_cast<std::int64_t>(bufferBytes * 9 / 10));
#if !defined(__SANITIZE_THREAD__)  // the thread sanitizer's shadow memory grows with the buffer
  EXPECT_LT(grown, static_cast<std::int64_t>(bufferBytes * 5 / 4));
#endif
  EXPECT_GE(*self(after)->diskBytes - *self(before)->diskBytes, 4u << 20);
  EXPECT_GE(after.time, before.time);
}

TEST_F(ProcfsLive, ChildThatExitsIsGoneFromTheNextSnapshotWithItsDescriptors) {
  Child child("/bin/sleep");
  ASSERT_GT(child.pid(), 0);
  awaitExec(child.pid(), "sleep");
  const protocol::CounterSnapshot with = counters.takeSnapshot(0);
  ASSERT_NE(find(with, child.pid()), nullptr);
  EXPECT_EQ(find(with, child.pid())->name, "sleep");
  const pid_t pid = child.pid();
  // The directory, stat, statm and io are kept between samples, while the budget has room.
  const bool room = platform::linux_os::keptProcessCount(*info) < platform::linux_os::keptProcessLimit(*info);
  if (room) {
    EXPECT_EQ(descriptorsInto(pid), 4);
  }
  child.stop();
  const protocol::CounterSnapshot without = counters.takeSnapshot(0);
  EXPECT_EQ(find(without, pid), nullptr);
  EXPECT_NE(self(without), nullptr);
  EXPECT_EQ(descriptorsInto(pid), 0);
  if (!room)
    GTEST_SKIP() << "more processes on this machine than this test's descriptor budget of "
                 << platform::linux_os::keptProcessLimit(*info) << ": kept descriptors not checked";
}

TEST_F(ProcfsLive, LongExecutableNameIsRecoveredFromThePath) {
  const fs::path dir = fs::temp_directory_path() / ("tessary-exe-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string longName = "a-sleeping-helper-with-a-name-far-beyond-the-field";
  fs::copy_file("/bin/sleep", dir / longName, fs::copy_options::overwrite_existing);
  {
    Child child((dir / longName).string());
    ASSERT_GT(child.pid(), 0);
    awaitExec(child.pid(), longName.substr(0, 15));
    const protocol::CounterSnapshot snapshot = daemon.sampleNaming(child.pid());
    const protocol::ProcessCounters* p = find(snapshot, child.pid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, longName.substr(0, 31));
    EXPECT_EQ(p->executableName, std::optional<std::string>(longName));

    fs::remove(dir / longName);  // the kernel now shows the path with a " (deleted)" mark
    testing_fixtures::DaemonCounters later(*info, uptime);
    const protocol::CounterSnapshot laterSnapshot = later.sampleNaming(child.pid());
    const protocol::ProcessCounters* again = find(laterSnapshot, child.pid());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->executableName, std::optional<std::string>(longName));
  }
  fs::remove_all(dir);
}

TEST_F(ProcfsLive, VisibilityFollowsTheRealOwner) {
  // setpriv execs sleep as user 1001, and another as nobody; each keeps its pid across the exec.
  const auto startAs = [](const char* user) {
    std::string setpriv = "/usr/bin/setpriv", reuid = std::string("--reuid=") + user,
                regid = std::string("--regid=") + user, clear = "--clear-groups", sleep = "/bin/sleep", seconds = "30";
    char* argv[] = {setpriv.data(), reuid.data(), regid.data(), clear.data(), sleep.data(), seconds.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, setpriv.c_str(), nullptr, nullptr, argv, environ) != 0) return pid_t{-1};
    awaitExec(pid, "sleep");
    return pid;
  };
  const pid_t user = startAs("1001"), nobody = startAs("65534");
  ASSERT_GT(user, 0);
  ASSERT_GT(nobody, 0);
  struct Case {
    std::uint32_t requester;
    bool seesUser;
  };
  for (const Case& c : {Case{0, false}, Case{1000, false}, Case{1001, true}}) {
    const protocol::CounterSnapshot snapshot = counters.takeSnapshot(c.requester);
    EXPECT_EQ(find(snapshot, user) != nullptr, c.seesUser) << c.requester;
    EXPECT_NE(find(snapshot, nobody), nullptr) << c.requester;  // the overflow id is a system account
    EXPECT_NE(find(snapshot, 1), nullptr) << c.requester;
  }
  for (const pid_t pid : {user, nobody}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A child of this process that waits for a line on a pipe before each step. Forked, not
// spawned, because the step is a system call this process makes in the child (this test
// process runs no other thread while it forks).
class SteppedChild {
 public:
  template <class Step>
  explicit SteppedChild(Step step) {
    if (pipe2(go_, O_CLOEXEC) != 0 || pipe2(done_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char byte = 0;
      if (read(go_[0], &byte, 1) != 1) _exit(1);
      step();
      if (write(done_[1], &byte, 1) != 1) _exit(1);
      while (read(go_[0], &byte, 1) != 0) {
      }
      _exit(0);
    }
    close(go_[0]);
    close(done_[1]);
  }
  ~SteppedChild() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(go_[1]);
    close(done_[0]);
  }
  // Runs the step in the child and waits until it is done.
  bool step() {
    char byte = 1;
    return write(go_[1], &byte, 1) == 1 && read(done_[0], &byte, 1) == 1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int go_[2] = {-1, -1}, done_[2] = {-1, -1};
};

TEST_F(ProcfsLive, ProcessThatDropsFromRootToAUserIsHiddenFromAThirdUserInTheNextSample) {
  SteppedChild child([] {
    if (setresgid(1002, 1002, 1002) != 0 || setresuid(1002, 1002, 1002) != 0) _exit(2);
  });
  ASSERT_GT(child.pid(), 0);
  const protocol::CounterSnapshot asRoot = counters.takeSnapshot(1001);
  ASSERT_NE(find(asRoot, child.pid()), nullptr);  // root's process: every user sees it
  ASSERT_TRUE(child.step());
  // No longer dumpable: its procfs files now show root as their owner.
  struct stat status {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(child.pid()) + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(find(counters.takeSnapshot(1001), child.pid()), nullptr);
  const protocol::CounterSnapshot asOwner = counters.takeSnapshot(1002);
  ASSERT_NE(find(asOwner, child.pid()), nullptr);
  EXPECT_EQ(find(asOwner, child.pid())->start, find(asRoot, child.pid())->start);  // the same instance throughout
}

TEST_F(ProcfsLive, ProcessThatExecsBetweenSamplesHasItsNewNameInTheSecond) {
  // The shell waits for a line, then replaces itself with sleep under the same pid.
  int input[2];
  ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  std::string sh = "/bin/sh", c = "-c", script = "read line; exec /bin/sleep 30";
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, sh.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  awaitExec(pid, "sh");
  const protocol::CounterSnapshot before = counters.takeSnapshot(0);
  ASSERT_NE(find(before, pid), nullptr);
  EXPECT_EQ(find(before, pid)->name, "sh");
  ASSERT_EQ(write(input[1], "\n", 1), 1);
  awaitExec(pid, "sleep");
  const protocol::CounterSnapshot after = counters.takeSnapshot(0);
  ASSERT_NE(find(after, pid), nullptr);
  EXPECT_EQ(find(after, pid)->name, "sleep");
  EXPECT_EQ(find(after, pid)->start, find(before, pid)->start);
  close(input[1]);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(ProcfsLive, KernelThreadNamesPastFifteenBytesComeThroughWhole) {
  // Kernel threads are children of kthreadd (pid 2); some have names past the 15 bytes of
  // an ordinary command name.
  std::map<std::int32_t, std::string> longNames;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream file(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    const std::size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.compare(close, 5, ") S 2") != 0 && text.compare(close, 5, ") I 2") != 0) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    if (comm.size() > 15 && comm.size() <= 31) longNames[std::stoi(name)] = comm;
  }
  if (longNames.empty()) GTEST_SKIP() << "no kernel thread on this machine has a name past 15 bytes";
  const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
  int compared = 0;
  for (const auto& [pid, comm] : longNames) {
    const protocol::ProcessCounters* p = find(snapshot, pid);
    if (p == nullptr) continue;  // a worker that went meanwhile
    if (p->name.size() <= 15) ADD_FAILURE() << pid << " shows " << p->name << " for " << comm;
    ++compared;
  }
  EXPECT_GT(compared, 0);
}

// Every read about a pid after its usage record goes through that process instance: when the
// process ends and a new one gets its pid, they fail instead of describing the newcomer.
// The new process is given the old pid by clone3's set_tid (root only).
TEST_F(ProcfsLive, PidReusedAfterTheUsageRecordFailsTheReadsThatFollow) {
  for (const bool kept : {true, false}) {
    platform::linux_os::ProcfsOptions options;
    options.keptProcesses = 1;  // taken by init below when the child is to be read beyond the bound
    const std::unique_ptr<platform::ProcessInfo> layer = platform::linux_os::makeProcfsProcessInfo(options);
    Child first("/bin/sleep");
    ASSERT_GT(first.pid(), 0);
    awaitExec(first.pid(), "sleep");
    const pid_t pid = first.pid();
    static std::int32_t pids[1 << 16];
    ASSERT_GT(layer->listAllPids(nullptr, 0), 0);
    ASSERT_GT(layer->listAllPids(pids, sizeof pids), 0);
    platform::RusageInfo usage{};
    if (!kept) {
      ASSERT_EQ(layer->pidRusage(1, usage), 0);
    }
    ASSERT_EQ(layer->pidRusage(pid, usage), 0);
    EXPECT_EQ(platform::linux_os::keptProcessCount(*layer), 1u);
    first.stop();
    // Start times count in clock ticks (10 ms): a newcomer within the same tick would have the
    // same start, and only its program mark would tell it apart. Let two ticks pass.
    usleep(25'000);

    pid_t tid = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
    args.set_tid_size = 1;
    const long second = syscall(SYS_clone3, &args, sizeof args);
    if (second == 0) {
      char sleepPath[] = "/bin/sleep", seconds[] = "30";
      char* argv[] = {sleepPath, seconds, nullptr};
      execve(sleepPath, argv, environ);
      _exit(127);
    }
    if (second < 0) GTEST_SKIP() << "clone3 cannot choose the pid here: " << std::strerror(errno);
    ASSERT_EQ(second, pid);
    awaitExec(pid, "sleep");
    platform::ProcBsdInfo bsd{};
    EXPECT_EQ(layer->pidBsdInfo(pid, bsd), 0) << kept;
    char path[4096] = {};
    EXPECT_EQ(layer->pidPath(pid, path, sizeof path), 0) << kept;
    // The next sample meets the newcomer as a process of its own, with its own start.
    counters::Counters sampler(*layer, uptime);
    const protocol::CounterSnapshot next = sampler.takeSnapshot(0);
    const protocol::ProcessCounters* newcomer = find(next, pid);
    EXPECT_NE(newcomer, nullptr) << kept;
    if (newcomer != nullptr) {
      EXPECT_NE(newcomer->start, uptime.nanoseconds(usage.ri_proc_start_abstime)) << kept;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace
}  // namespace tessary
