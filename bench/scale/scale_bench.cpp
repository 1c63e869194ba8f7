// The daemon at scale: its test build runs as a child of this benchmark, and with 2,000,
// 8,000 and 20,000 extra sleeping processes (a sleeper farm, made and ended here) it prints
// per process, medians of interleaved rounds:
//   (a) a counters request answered by the daemon, through the client library,
//   (b) the stat-only floor: list /proc, open-read-close every stat,
//   (c) ps -e -o pid,uid,comm,time,rss,
// and the daemon's resident memory idle, during each scale and after its processes end.
// The daemon runs with the descriptor limit an install gives it (LimitNOFILE in its unit, by
// default 262,144: room for 50,000 processes at four descriptors each) where this benchmark
// may set it (CAP_SYS_RESOURCE), else with the limit it inherited. For every scale whose
// processes do not all fit the descriptor budget it prints the budget and the cost of the
// processes beyond it, taking the cost of a kept one from the largest scale that kept all.
//   tessary-scale-bench [--nofile N] [scale ...]
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "procfs_baselines.h"
#include "client/helper_client.h"
#include "protocol/counter_snapshot.h"

extern char** environ;

namespace {

using tessary::bench::Clock;
using tessary::bench::listPids;
using tessary::bench::microsecondsSince;
using tessary::bench::psMicroseconds;
using tessary::bench::statFloorMicroseconds;
using namespace std::chrono_literals;

constexpr unsigned farmSeconds = 900;  // no sleeper outlives a run gone wrong by more than this

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

long statusKilobytes(pid_t pid, const char* key) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(std::string("\n") + key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key) + 2);
}

double megabytes(long kilobytes) { return static_cast<double>(kilobytes) / 1024.0; }

// The daemon's test build on its build-given socket, with a descriptor limit of its own.
class Daemon {
 public:
  explicit Daemon(rlim_t nofile) {
    const std::string directory = std::filesystem::path(TESSARY_SCALE_SOCKET).parent_path();
    std::filesystem::create_directories(directory);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // What an install's LimitNOFILE does: both limits, inherited by the daemon.
    const rlimit wanted{nofile, nofile};
    limitSet_ = setrlimit(RLIMIT_NOFILE, &wanted) == 0;
    if (!limitSet_) limitError_ = std::strerror(errno);
    char program[] = TESSARY_SCALE_DAEMON;
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    setrlimit(RLIMIT_NOFILE, &saved);
    for (int attempt = 0; attempt < 200 && pid_ > 0 && !client_; ++attempt) {
      std::this_thread::sleep_for(50ms);
      auto connected = tessary::client::HelperClient::connect(TESSARY_SCALE_SOCKET);
      if (connected.ok()) client_ = std::move(connected.value());
    }
  }
  ~Daemon() {
    client_.reset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return client_ != nullptr; }
  bool limitSet() const { return limitSet_; }
  const std::string& limitError() const { return limitError_; }
  pid_t pid() const { return pid_; }

  // One counters request; the processes it listed, or nothing on failure.
  std::optional<std::size_t> counters() {
    const auto reply = client_->collect("counters");
    if (!reply.ok()) return std::nullopt;
    const auto snapshot = tessary::protocol::CounterSnapshot::decoded(reply.value());
    if (!snapshot) return std::nullopt;
    return snapshot->processes.size();
  }

  long residentKilobytes() const { return statusKilobytes(pid_, "VmRSS"); }
  long peakKilobytes() const { return statusKilobytes(pid_, "VmHWM"); }

  // The soft descriptor limit the daemon runs with, and the processes whose descriptors it
  // keeps (its descriptors of /proc/<pid> directories).
  unsigned long descriptorLimit() const {
    const std::string limits = readFile("/proc/" + std::to_string(pid_) + "/limits");
    const std::size_t at = limits.find("Max open files");
    return at == std::string::npos ? 0 : std::strtoul(limits.c_str() + at + 14, nullptr, 10);
  }
  std::size_t keptProcesses() const {
    std::size_t kept = 0;
    const std::string directory = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      std::error_code error;
      const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (!error && target.rfind("/proc/", 0) == 0 && target.find('/', 6) == std::string::npos &&
          target.find_first_not_of("0123456789", 6) == std::string::npos) {
        ++kept;
      }
    }
    return kept;
  }

 private:
  pid_t pid_ = -1;
  bool limitSet_ = false;
  std::string limitError_;
  std::unique_ptr<tessary::client::HelperClient> client_;
};

// The sleeper farm: `count` extra sleeping processes until it is destroyed.
class Farm {
 public:
  explicit Farm(long count) {
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char program[] = TESSARY_SCALE_FARM;
    std::string countText = std::to_string(count), secondsText = std::to_string(farmSeconds);
    char* argv[] = {program, countText.data(), secondsText.data(), nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    stdin_ = input[1];
    char line[32] = {};
    std::size_t got = 0;
    while (pid_ > 0 && got < sizeof line - 1) {
      const ssize_t n = read(output[0], line + got, sizeof line - 1 - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      if (line[got - 1] == '\n') break;
    }
    close(output[0]);
    started_ = std::atol(line);
  }
  ~Farm() { end(); }
  // Ends every sleeper and waits until all are reaped.
  void end() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  long started() const { return started_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  long started_ = 0;
};

struct ScaleResult {
  long extra = 0;
  double daemon = 0, floor = 0, ps = 0;  // microseconds per process
  std::size_t listed = 0, kept = 0;
  unsigned long limit = 0;
  long residentDuring = 0, residentAfter = 0;
};

std::optional<ScaleResult> runScale(Daemon& daemon, long extra, int rounds) {
  const long pidMax = std::atol(readFile("/proc/sys/kernel/pid_max").c_str());
  const long running = static_cast<long>(listPids().size());
  if (running + extra + 2'000 > pidMax) {
    std::printf("  %6ld extra: skipped, %ld processes run and pid_max is %ld\n", extra, running, pidMax);
    return std::nullopt;
  }
  ScaleResult result;
  result.extra = extra;
  Farm farm(extra);
  if (farm.started() < extra) std::printf("  only %ld of %ld sleepers could be started\n", farm.started(), extra);
  // Warm: identities cached, descriptors opened.
  for (int i = 0; i < 2; ++i) (void)daemon.counters();
  std::vector<double> daemonCost, floorCost, psCost;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    const std::optional<std::size_t> listed = daemon.counters();
    const double elapsed = microsecondsSince(start);
    if (!listed || *listed == 0) {
      std::printf("  the daemon did not answer a counters request\n");
      return std::nullopt;
    }
    result.listed = *listed;
    daemonCost.push_back(elapsed / static_cast<double>(*listed));
    result.residentDuring = std::max(result.residentDuring, daemon.residentKilobytes());
    std::size_t processes = 0;
    const double floor = statFloorMicroseconds(processes);
    floorCost.push_back(floor / static_cast<double>(std::max<std::size_t>(processes, 1)));
    if (round % 2 == 0) {
      const double ps = psMicroseconds(processes);
      psCost.push_back(ps / static_cast<double>(std::max<std::size_t>(processes, 1)));
    }
  }
  result.kept = daemon.keptProcesses();
  result.limit = daemon.descriptorLimit();
  result.daemon = median(daemonCost);
  result.floor = median(floorCost);
  result.ps = median(psCost);
  farm.end();
  // A few samples after the sleepers have ended.
  std::printf("  %6ld extra: %zu listed; resident %.1f MB during (peak %.1f MB); after they end:", extra, result.listed,
              megabytes(result.residentDuring), megabytes(daemon.peakKilobytes()));
  for (int i = 0; i < 3; ++i) {
    (void)daemon.counters();
    result.residentAfter = daemon.residentKilobytes();
    std::printf(" %.1f", megabytes(result.residentAfter));
  }
  std::printf(" MB\n");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  rlim_t nofile = 262'144;
  std::vector<long> scales;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      nofile = static_cast<rlim_t>(std::atol(argv[++i]));
    } else {
      scales.push_back(std::atol(argv[i]));
    }
  }
  if (scales.empty()) scales = {2'000, 8'000, 20'000};
  if (geteuid() != 0) {
    std::printf("scale: needs root (the daemon's test build and its descriptor limit); skipped\n");
    return 0;
  }
  std::printf("machine: %ld processes running, pid_max %s", static_cast<long>(listPids().size()),
              readFile("/proc/sys/kernel/pid_max").c_str());

  std::vector<ScaleResult> results;
  {
    Daemon daemon(nofile);
    if (!daemon.ready()) {
      std::printf("scale: the daemon did not start or admit this benchmark\n");
      return 1;
    }
    if (daemon.limitSet()) {
      std::printf("the daemon runs with the descriptor limit of an install (LimitNOFILE=%lu)\n",
                  static_cast<unsigned long>(nofile));
    } else {
      std::printf("the descriptor limit cannot be raised to %lu here (%s: no CAP_SYS_RESOURCE); the daemon runs with"
                  " the inherited one, %lu\n",
                  static_cast<unsigned long>(nofile), daemon.limitError().c_str(), daemon.descriptorLimit());
    }
    for (int i = 0; i < 3; ++i) (void)daemon.counters();
    std::printf("daemon idle, after three counters requests: resident %.1f MB (target at most 10 MB)\n",
                megabytes(daemon.residentKilobytes()));
    for (const long extra : scales) {
      if (auto result = runScale(daemon, extra, extra >= 20'000 ? 5 : 9)) results.push_back(*result);
    }
  }
  std::printf("\n%8s %8s %8s %14s %14s %14s %7s %7s %10s %10s\n", "extra", "listed", "kept", "(a) daemon us",
              "(b) stat us", "(c) ps us", "a/b", "c/a", "RSS during", "RSS after");
  for (const ScaleResult& r : results) {
    std::printf("%8ld %8zu %8zu %14.2f %14.2f %14.2f %7.2f %7.2f %8.1fMB %8.1fMB\n", r.extra, r.listed, r.kept, r.daemon,
                r.floor, r.ps, r.daemon / r.floor, r.ps / r.daemon, megabytes(r.residentDuring), megabytes(r.residentAfter));
  }
  // All kept: the listing may hold a few processes that started or ended around the sample.
  const auto allKept = [](const ScaleResult& r) { return r.kept + 64 >= r.listed; };
  const ScaleResult* largestAllKept = nullptr;
  for (const ScaleResult& r : results) {
    if (allKept(r)) largestAllKept = &r;
  }
  for (const ScaleResult& r : results) {
    const unsigned long budget = r.limit > 1024 ? (r.limit - 1024) / 4 : 0;
    std::printf("%8ld extra: descriptor limit %lu, (%lu - 1,024 for everything else) / 4 per process = %lu processes kept at"
                " most; %zu of %zu kept",
                r.extra, r.limit, r.limit, budget, r.kept, r.listed);
    if (allKept(r)) {
      std::printf(" (all)\n");
    } else if (largestAllKept != nullptr) {
      const double rest = static_cast<double>(r.listed - r.kept);
      const double restCost = (r.daemon * static_cast<double>(r.listed) - largestAllKept->daemon * static_cast<double>(r.kept)) / rest;
      std::printf("; the other %.0f, opened and closed at every sample, cost %.2f us each (kept ones %.2f us, from %ld extra)\n",
                  rest, restCost, largestAllKept->daemon, largestAllKept->extra);
    } else {
      std::printf("; the rest opened and closed at every sample\n");
    }
  }
  if (results.size() >= 2) {
    const ScaleResult& smallest = results.front();
    const ScaleResult& largest = results.back();
    std::printf("per-process cost at %ld against %ld extra: %.2f (target at most 1.2 where all are kept%s)\n", largest.extra,
                smallest.extra, largest.daemon / smallest.daemon, allKept(largest) ? "" : "; here not all are");
    std::printf("RSS with %ld extra: %.1f MB (target at most 25 MB); after they end: %.1f MB (target at most 12 MB)\n",
                largest.extra, megabytes(largest.residentDuring), megabytes(largest.residentAfter));
  }
  return 0;
}
