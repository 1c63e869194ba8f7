// What naming processes costs a counters sample when users try to make it expensive. The
// counters are composed as the daemon composes them (procfs records, the name reader, the
// resolver with its daemon limits) and sampled as root every 100 ms, in three phases:
//   quiet:    2,000 forks of one process with a 1 MiB argv and a 15-byte command name (so
//             each has a long name to read), sleeping: the baseline, at the same process count;
//   renaming: the same forks renaming themselves every 100 ms;
//   busy:     besides them, two processes that rename themselves every 100 ms while threads
//             of theirs keep their memory-map lock busy (protection flips of 256 MiB each).
// Each phase prints the median, 90th percentile and worst sample time, the sampling thread's
// CPU time, and the stat floor (open-read-close of every stat file) measured right after each
// sample; then each phase's median and worst against the quiet median, and the same with each
// phase's sample divided by its own stat floor, which takes out what the machine's load and
// the attackers' spinning threads cost every reader alike. For scale, it also prints what one
// read of a busy process's command line takes when made inline, as the sample once made it.
//
//   tessary-names-bench [forks] [samples per phase]      (defaults 2000 and 40)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "counters/counters.h"
#include "counters/name_resolver.h"
#include "platform/linux/detached_thread_launcher.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/procfs_name_reader.h"
#include "platform/linux/procfs_process_info.h"
#include "platform/uptime.h"
#include "procfs_baselines.h"
#include "system/descriptor_limit.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// argv[0] of the farm: its base name extends the 15-byte command names the forks take.
constexpr const char* farmName = "/usr/local/bin/tessary-names-farm-process-with-a-long-name";

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double threadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Figures {
  double median = 0, p90 = 0, worst = 0;
};

Figures figuresOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values[values.size() * 9 / 10], values.back()};
}

struct Phase {
  Figures sample, floor;
};

// Renames the calling process every 100 ms between two 15-byte names, while `renaming` says so.
[[noreturn]] void renameForever(const std::atomic<int>* renaming) {
  for (unsigned round = 0;; ++round) {
    usleep(100'000);
    if (renaming != nullptr && renaming->load() == 0) continue;
    (void)prctl(PR_SET_NAME, round % 2 == 0 ? "tessary-names-f" : "tessary-names-g");
  }
}

// The farm, in its own exec'd process with the 1 MiB argv: forks `count` children sharing it,
// which sleep until SIGUSR1 reaches the farm, then rename themselves. Ends with its parent.
int runFarm(int count) {
  auto* renaming = static_cast<std::atomic<int>*>(
      mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (renaming == MAP_FAILED) return 1;
  new (renaming) std::atomic<int>(0);
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  (void)prctl(PR_SET_NAME, "tessary-names-f");
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
      renameForever(renaming);
    }
    if (child < 0) break;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  while (sigwait(&set, &signal) == 0) renaming->store(1);
  return 0;
}

// A process that keeps its memory-map lock busy while it renames itself: two threads flip the
// protection of 256 MiB of touched memory back and forth, and each flip holds the lock for
// writing while it rewrites every page-table entry; a third maps and unmaps without pause.
int runBusy() {
  (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
  constexpr std::size_t bytes = 256u << 20;
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return 1;
  (void)madvise(region, bytes, MADV_NOHUGEPAGE);  // a page-table entry per 4 KiB page to rewrite
  std::memset(region, 1, bytes);
  for (int t = 0; t < 2; ++t) {
    std::thread([region] {
      for (;;) {
        (void)mprotect(region, bytes, PROT_READ);
        (void)mprotect(region, bytes, PROT_READ | PROT_WRITE);
      }
    }).detach();
  }
  std::thread([] {
    constexpr std::size_t block = 1u << 20;
    for (;;) {
      void* mapped = mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped != MAP_FAILED) munmap(mapped, block);
    }
  }).detach();
  renameForever(nullptr);
}

// Processes started from this binary, killed and reaped at the end.
class Spawned {
 public:
  bool start(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return false;
    pids_.push_back(pid);
    return true;
  }
  void signalAll(int signal) const {
    for (const pid_t pid : pids_) kill(pid, signal);
  }
  const std::vector<pid_t>& pids() const { return pids_; }
  ~Spawned() {
    signalAll(SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// What one inline read of the process's command line takes, as the sample once made it.
Figures inlineCommandLineReads(pid_t pid, int reads) {
  std::vector<double> times;
  const std::string path = "/proc/" + std::to_string(pid) + "/cmdline";
  std::vector<char> buffer(4096);
  for (int i = 0; i < reads; ++i) {
    const Clock::time_point start = Clock::now();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    (void)!pread(fd, buffer.data(), buffer.size(), 0);
    close(fd);
    times.push_back(millisecondsSince(start));
    usleep(10'000);
  }
  return figuresOf(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--farm") == 0) return runFarm(std::atoi(argv[2]));
  if (argc > 1 && std::strcmp(argv[1], "--busy") == 0) return runBusy();
  const int forks = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 40;

  (void)tessary::system::raiseDescriptorLimit();
  tessary::platform::linux_os::LinuxClock clock;
  const tessary::platform::Uptime uptime(clock);
  const auto processes = tessary::platform::linux_os::makeProcfsProcessInfo();
  const auto threads = tessary::platform::linux_os::makeDetachedThreadLauncher();
  tessary::counters::NameResolver names(tessary::platform::linux_os::makeProcfsNameReader(), *threads, uptime);
  tessary::counters::Counters counters(*processes, uptime, nullptr, &names);

  // 1 MiB of arguments: eight strings of 128 KiB, the most one string may hold.
  std::vector<std::string> farmArguments = {farmName, "--farm", std::to_string(forks)};
  for (int i = 0; i < 8; ++i) farmArguments.push_back(std::string((128u << 10) - 1, 'a' + i));
  Spawned farm, busy;
  if (!farm.start(farmArguments)) {
    std::printf("cannot start the farm: %s\n", std::strerror(errno));
    return 1;
  }
  // Until the forks are all there.
  for (int i = 0; i < 600; ++i) {
    if (counters.takeSnapshot(0).processes.size() >= static_cast<std::size_t>(forks)) break;
    usleep(100'000);
  }

  // Each sample is followed by the stat floor, which the load of the machine (and the busy
  // processes' spinning threads) slows as much, but which reads no name at all.
  const auto phase = [&](const char* what) {
    std::vector<double> times, cpu, floors;
    std::size_t listed = 0;
    for (int i = 0; i < samples; ++i) {
      usleep(100'000);
      const double cpuBefore = threadCpuMilliseconds();
      const Clock::time_point start = Clock::now();
      listed = counters.takeSnapshot(0).processes.size();
      times.push_back(millisecondsSince(start));
      cpu.push_back(threadCpuMilliseconds() - cpuBefore);
      std::size_t statted = 0;
      floors.push_back(tessary::bench::statFloorMicroseconds(statted) / 1000.0);
    }
    Phase result{figuresOf(times), figuresOf(floors)};
    const tessary::counters::NameResolver::Counts counts = names.counts();
    std::printf(
        "%-9s %zu processes: sample median %7.2f ms, p90 %7.2f, worst %7.2f; its CPU median %6.2f ms; "
        "stat floor median %6.2f ms, worst %6.2f  (so far: name reads %llu, given up %llu, turned away %llu, "
        "waits run out %llu; threads %zu, stuck %zu)\n",
        what, listed, result.sample.median, result.sample.p90, result.sample.worst, figuresOf(cpu).median,
        result.floor.median, result.floor.worst, static_cast<unsigned long long>(counts.reads),
        static_cast<unsigned long long>(counts.overdue), static_cast<unsigned long long>(counts.refused),
        static_cast<unsigned long long>(counts.waitsRunOut), counts.threads, counts.stuck);
    return result;
  };

  for (int i = 0; i < 3; ++i) (void)counters.takeSnapshot(0);  // the forks' first names read and cached
  const Phase quiet = phase("quiet");
  farm.signalAll(SIGUSR1);
  const Phase renaming = phase("renaming");
  if (!busy.start({"tessary-names-busy", "--busy"}) || !busy.start({"tessary-names-busy", "--busy"})) {
    std::printf("cannot start the busy processes: %s\n", std::strerror(errno));
    return 1;
  }
  sleep(2);  // their memory touched and their threads at work
  const Figures inlineRead = inlineCommandLineReads(busy.pids().front(), 50);
  const Phase busyPhase = phase("busy");

  std::printf("one inline cmdline read of a busy process: median %.2f ms, worst %.2f ms\n", inlineRead.median,
              inlineRead.worst);
  const auto report = [&](const char* what, const Phase& attacked) {
    std::printf(
        "%s/quiet: sample median %.2f, worst/quiet median %.2f; per stat floor %.2f against %.2f quiet, "
        "ratio %.2f (target: median at most 2)\n",
        what, attacked.sample.median / quiet.sample.median, attacked.sample.worst / quiet.sample.median,
        attacked.sample.median / attacked.floor.median, quiet.sample.median / quiet.floor.median,
        (attacked.sample.median / attacked.floor.median) / (quiet.sample.median / quiet.floor.median));
  };
  report("renaming", renaming);
  report("busy", busyPhase);
  return 0;
}
