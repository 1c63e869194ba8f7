// Prints microseconds per process for (a) a warm counters sample through the procfs layer,
// (b) open-read-close of /proc/<pid>/stat for every listed process, (c) ps, and the ratios
// a/b and c/a last; first, how many processes can keep their descriptors under the limit. Each figure is the median of
// several rounds, interleaved so that noise on the shared machine falls on all three alike.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "counters/counters.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/procfs_process_info.h"
#include "platform/uptime.h"
#include "procfs_baselines.h"
#include "system/descriptor_limit.h"

extern char** environ;

namespace {

using tessary::bench::Clock;
using tessary::bench::listPids;
using tessary::bench::microsecondsSince;
using tessary::bench::psMicroseconds;
using tessary::bench::statFloorMicroseconds;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Sleeping children, started with posix_spawn and reaped on every path.
class SleepingChildren {
 public:
  explicit SleepingChildren(int count) {
    char sleepPath[] = "/bin/sleep";
    char duration[] = "3600";
    char* argv[] = {sleepPath, duration, nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, sleepPath, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~SleepingChildren() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

std::size_t openDescriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  // As the daemon does at start: the soft descriptor limit raised to the hard one.
  const tessary::system::DescriptorLimit limit = tessary::system::raiseDescriptorLimit();
  tessary::platform::linux_os::LinuxClock clock;
  tessary::platform::Uptime uptime(clock);
  auto processInfo = tessary::platform::linux_os::makeProcfsProcessInfo();
  const std::size_t budget = tessary::platform::linux_os::keptProcessLimit(*processInfo);
  std::printf(
      "descriptor limit %llu (hard %llu): (%llu - 1,024 for everything else) / 4 per process = %zu processes"
      " can keep their descriptors\n",
      static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard),
      static_cast<unsigned long long>(limit.soft), budget);
  tessary::counters::Counters counters(*processInfo, uptime);
  const std::size_t descriptorsBefore = openDescriptors();

  std::vector<double> sample, statLoop, ps;
  {
    SleepingChildren children(extra);
    std::printf("started %zu sleeping processes\n", children.size());
    usleep(200'000);           // let every child reach its sleep
    counters.takeSnapshot(0);  // warm: identities cached, descriptors opened
    counters.takeSnapshot(0);
    for (int round = 0; round < rounds; ++round) {
      const Clock::time_point start = Clock::now();
      const tessary::protocol::CounterSnapshot snapshot = counters.takeSnapshot(0);
      const double elapsed = microsecondsSince(start);
      sample.push_back(elapsed / static_cast<double>(std::max<std::size_t>(snapshot.processes.size(), 1)));
      std::size_t listed = 0;
      const double loop = statFloorMicroseconds(listed);
      statLoop.push_back(loop / static_cast<double>(std::max<std::size_t>(listed, 1)));
      if (round % 3 == 0) {
        const double psTime = psMicroseconds(listed);
        ps.push_back(psTime / static_cast<double>(std::max<std::size_t>(listed, 1)));
      }
    }
    const std::size_t listed = counters.takeSnapshot(0).processes.size();
    const std::size_t kept = tessary::platform::linux_os::keptProcessCount(*processInfo);
    std::printf(
        "snapshot lists %zu processes; descriptors open: %zu before, %zu with the children; %zu processes kept%s\n",
        listed, descriptorsBefore, openDescriptors(), kept,
        kept >= listed ? " (all)" : ": the budget is full, the others are opened and closed at every sample");
  }
  counters.takeSnapshot(0);  // the children are gone: their descriptors must go too
  std::printf("after reaping: %zu descriptors open, %zu processes kept\n", openDescriptors(),
              tessary::platform::linux_os::keptProcessCount(*processInfo));

  const double a = median(sample), b = median(statLoop), c = median(ps);
  std::printf("(a) counters sample, warm cache:   %7.2f us/process\n", a);
  std::printf("(b) open-read-close of stat:       %7.2f us/process\n", b);
  std::printf("(c) ps -e -o pid,uid,comm,time,rss: %6.2f us/process\n", c);
  std::printf("a/b = %.2f (target at most 1.5)\n", a / b);
  std::printf("c/a = %.2f (target at least 4)\n", c / a);
  return 0;
}
