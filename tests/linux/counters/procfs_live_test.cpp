// The counters sample through the procfs layer on this machine's real processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "counters/counters.h"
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
  const protocol::ProcessCounters* self(const protocol::CounterSnapshot& snapshot) const { return find(snapshot, getpid()); }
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

  // This process's descriptors that lead into /proc/<pid>/.
  static int descriptorsInto(pid_t pid) {
    const std::string prefix = "/proc/" + std::to_string(pid) + "/";
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const fs::path target = fs::read_symlink(entry.path(), error);
      if (!error && target.string().rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }

  platform::linux_os::LinuxClock clock;
  platform::Uptime uptime{clock};
  std::unique_ptr<platform::ProcessInfo> info = platform::linux_os::makeProcfsProcessInfo();
  counters::Counters counters{*info, uptime};
};

TEST_F(ProcfsLive, ListsThisProcessWithItsRealPidStartAndName) {
  const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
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
  EXPECT_GE(*self(after)->cpuNanoseconds - *self(before)->cpuNanoseconds, 250'000'000u);  // of 300 ms burnt, counted in 10 ms ticks
  const std::int64_t grown = static_cast<std::int64_t>(*self(after)->memory) - static_cast<std::int64_t>(*self(before)->memory);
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
  EXPECT_EQ(descriptorsInto(pid), 3);  // stat, statm and io are kept between samples
  child.stop();
  const protocol::CounterSnapshot without = counters.takeSnapshot(0);
  EXPECT_EQ(find(without, pid), nullptr);
  EXPECT_NE(self(without), nullptr);
  EXPECT_EQ(descriptorsInto(pid), 0);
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
    const protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
    const protocol::ProcessCounters* p = find(snapshot, child.pid());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, longName.substr(0, 32));
    EXPECT_EQ(p->executableName, std::optional<std::string>(longName));

    fs::remove(dir / longName);  // the kernel now shows the path with a " (deleted)" mark
    counters::Counters later(*info, uptime);
    const protocol::CounterSnapshot laterSnapshot = later.takeSnapshot(0);
    const protocol::ProcessCounters* again = find(laterSnapshot, child.pid());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->executableName, std::optional<std::string>(longName));
  }
  fs::remove_all(dir);
}

TEST_F(ProcfsLive, VisibilityFollowsTheRealOwner) {
  // setpriv execs sleep as nobody; the process keeps its pid across the exec.
  std::string setpriv = "/usr/bin/setpriv", reuid = "--reuid=65534", regid = "--regid=65534", clear = "--clear-groups",
              sleep = "/bin/sleep", seconds = "30";
  char* argv[] = {setpriv.data(), reuid.data(), regid.data(), clear.data(), sleep.data(), seconds.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, setpriv.c_str(), nullptr, nullptr, argv, environ), 0);
  awaitExec(pid, "sleep");
  struct Case {
    std::uint32_t requester;
    bool seesNobody;
  };
  for (const Case& c : {Case{0, false}, Case{501, false}, Case{65534, true}}) {
    counters::Counters fresh(*info, uptime);  // a new cache each time: the owner is read now
    const protocol::CounterSnapshot snapshot = fresh.takeSnapshot(c.requester);
    EXPECT_EQ(find(snapshot, pid) != nullptr, c.seesNobody) << c.requester;
    EXPECT_NE(find(snapshot, 1), nullptr) << c.requester;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace tessary
