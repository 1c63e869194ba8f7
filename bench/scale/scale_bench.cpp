// The daemon at scale: its test build runs as a child of this benchmark, and with 2,000,
// 20,000 and 50,000 extra sleeping processes (a sleeper farm, made and ended here) it prints
// per process, medians of interleaved rounds:
//   (a) a warm counters request answered by the daemon reading the kernel task table,
//   (p) the same with the daemon started without CAP_BPF, CAP_PERFMON and CAP_SYS_ADMIN, so
//       that it falls back to procfs,
//   (b) the stat-only floor: list /proc, open-read-close every stat,
//   (c) ps -e -o pid,uid,comm,time,rss,
//   (t) procps top -b -n 1,
// the daemon's resident memory idle, during each scale, with 16 concurrent counters requests
// at the largest, and after its processes end. Where pid_max leaves no room for a scale it
// is raised for the run (and put back). The daemon runs with the descriptor limit an install
// gives it (LimitNOFILE in its unit, by default 262,144) where this benchmark may set it.
//   tessary-scale-bench [--nofile N] [--data FILE] [--table-only] [scale ...]
// --table-only leaves out the procfs daemon (its column then reads 0), for quick runs.
// --data writes one line per scale (extra, listed, a, p, b, c, t in microseconds per process)
// for scripts/bench's chart.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.h"
#include "procfs_baselines.h"
#include "protocol/counter_snapshot.h"
#include "sleeper_farm.h"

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
  // `procfsOnly`: started without the capabilities the task-table program needs.
  Daemon(rlim_t nofile, bool procfsOnly) {
    const std::string directory = std::filesystem::path(TESSARY_SCALE_SOCKET).parent_path();
    std::filesystem::create_directories(directory);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // What an install's LimitNOFILE does: both limits, inherited by the daemon.
    const rlimit wanted{nofile, nofile};
    // Without CAP_SYS_RESOURCE the daemon runs with the limit this benchmark has.
    (void)setrlimit(RLIMIT_NOFILE, &wanted);
    char program[] = TESSARY_SCALE_DAEMON;
    char setpriv[] = "setpriv", bounding[] = "--bounding-set=-bpf,-perfmon,-sys_admin", inherit[] = "--inh-caps=-all",
         separator[] = "--";
    char* direct[] = {program, nullptr};
    char* limited[] = {setpriv, bounding, inherit, separator, program, nullptr};
    if (posix_spawnp(&pid_, procfsOnly ? setpriv : program, nullptr, nullptr, procfsOnly ? limited : direct, environ) !=
        0) {
      pid_ = -1;
    }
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
  pid_t pid() const { return pid_; }

  // One counters request; the processes it listed, or nothing on failure.
  std::optional<std::size_t> counters() { return countersThrough(*client_); }
  static std::optional<std::size_t> countersThrough(tessary::client::HelperClient& client) {
    const auto reply = client.collect("counters", std::chrono::seconds(120));
    if (!reply.ok()) return std::nullopt;
    const auto snapshot = tessary::protocol::CounterSnapshot::decoded(reply.value());
    if (!snapshot) return std::nullopt;
    return snapshot->processes.size();
  }

  long residentKilobytes() const { return statusKilobytes(pid_, "VmRSS"); }
  // The part of it that is the daemon's own memory, not mapped library and program files.
  long anonymousKilobytes() const { return statusKilobytes(pid_, "RssAnon"); }
  long peakKilobytes() const { return statusKilobytes(pid_, "VmHWM"); }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<tessary::client::HelperClient> client_;
};

// procps top -b -n 1 with its output in a file; `processes` gets the lines after its header.
double topMicroseconds(std::size_t& processes) {
  char output[] = "/tmp/tessary-bench-top-XXXXXX";
  const int fd = mkstemp(output);
  if (fd < 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  char top[] = "top", batch[] = "-b", n[] = "-n", one[] = "1", wide[] = "-w", width[] = "200";
  char* argv[] = {top, batch, n, one, wide, width, nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  double elapsed = 0;
  if (posix_spawnp(&pid, "top", &actions, nullptr, argv, environ) == 0) {
    waitpid(pid, nullptr, 0);
    elapsed = microsecondsSince(start);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  std::ifstream lines(output);
  std::string line;
  processes = 0;
  bool table = false;
  while (std::getline(lines, line)) {
    if (table && !line.empty()) ++processes;
    if (line.find("PID") != std::string::npos && line.find("COMMAND") != std::string::npos) table = true;
  }
  unlink(output);
  return elapsed;
}

struct ScaleResult {
  long extra = 0;
  double taskTable = 0, procfs = 0, floor = 0, ps = 0, top = 0;  // microseconds per process
  std::size_t listed = 0;
  long residentDuring = 0, residentConcurrent = 0, residentAfter = 0;  // the task-table daemon's
  long anonymousConcurrent = 0;                                        // of which its own memory, at that highest
};

// Medians of rounds of one daemon's warm counters request, the baselines interleaved with
// them (their figures kept only where `baselines`). The daemon on its own: two daemons cannot
// share the build-given socket.
bool measureScale(Daemon& daemon, ScaleResult& result, int rounds, bool baselines, double& cost) {
  // Warm: identities cached, descriptors opened, long names read. The daemon reads a bounded
  // number of long names per owner and sample (about a thousand), and every sleeper's
  // 15-byte command name may have been cut, so naming them all takes a request per thousand.
  const long warm = 2 + result.extra / 1'000;
  for (long i = 0; i < warm; ++i) (void)daemon.counters();
  std::vector<double> daemonCost, floorCost, psCost, topCost;
  for (int round = 0; round < rounds; ++round) {
    const Clock::time_point start = Clock::now();
    const std::optional<std::size_t> listed = daemon.counters();
    const double elapsed = microsecondsSince(start);
    if (!listed || *listed == 0) {
      std::printf("  the daemon did not answer a counters request\n");
      return false;
    }
    result.listed = *listed;
    daemonCost.push_back(elapsed / static_cast<double>(*listed));
    if (baselines) result.residentDuring = std::max(result.residentDuring, daemon.residentKilobytes());
    std::size_t processes = 0;
    const double floor = statFloorMicroseconds(processes);
    floorCost.push_back(floor / static_cast<double>(std::max<std::size_t>(processes, 1)));
    if (round % 2 == 0) {
      const double ps = psMicroseconds(processes);
      psCost.push_back(ps / static_cast<double>(std::max<std::size_t>(processes, 1)));
      const double top = topMicroseconds(processes);
      topCost.push_back(top / static_cast<double>(std::max<std::size_t>(processes, 1)));
    }
  }
  cost = median(daemonCost);
  if (baselines) {
    result.floor = median(floorCost);
    result.ps = median(psCost);
    result.top = median(topCost);
  }
  return true;
}

// 16 clients asking at once, each twice; the daemon's resident memory at its highest meanwhile,
// and the anonymous part of it then.
long residentWithConcurrentRequests(Daemon& daemon, long& anonymous) {
  constexpr int clients = 16;
  std::vector<std::unique_ptr<tessary::client::HelperClient>> connected;
  for (int i = 0; i < clients; ++i) {
    auto client = tessary::client::HelperClient::connect(TESSARY_SCALE_SOCKET);
    if (client.ok()) connected.push_back(std::move(client.value()));
  }
  std::atomic<int> running{static_cast<int>(connected.size())};
  std::vector<std::thread> threads;
  for (auto& client : connected) {
    threads.emplace_back([&client, &running] {
      for (int i = 0; i < 2; ++i) (void)Daemon::countersThrough(*client);
      --running;
    });
  }
  long highest = 0;
  while (running > 0) {
    const long resident = daemon.residentKilobytes();
    if (resident > highest) {
      highest = resident;
      anonymous = daemon.anonymousKilobytes();
    }
    std::this_thread::sleep_for(5ms);
  }
  for (std::thread& thread : threads) thread.join();
  return highest;
}

// Room in pid_max for `needed` processes, raised if need be; put back when it goes.
class PidRoom {
 public:
  explicit PidRoom(long needed) {
    original_ = std::atol(readFile("/proc/sys/kernel/pid_max").c_str());
    if (needed <= original_) return;
    std::ofstream("/proc/sys/kernel/pid_max") << std::min<long>(needed, 4'194'304);
    raised_ = std::atol(readFile("/proc/sys/kernel/pid_max").c_str()) >= needed;
  }
  ~PidRoom() {
    if (raised_) std::ofstream("/proc/sys/kernel/pid_max") << original_;
  }
  bool enough(long needed) const { return std::atol(readFile("/proc/sys/kernel/pid_max").c_str()) >= needed; }

 private:
  long original_ = 0;
  bool raised_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  rlim_t nofile = 262'144;
  std::string dataPath;
  std::vector<long> scales;
  bool tableOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      nofile = static_cast<rlim_t>(std::atol(argv[++i]));
    } else if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      dataPath = argv[++i];
    } else if (std::strcmp(argv[i], "--table-only") == 0) {
      tableOnly = true;
    } else {
      scales.push_back(std::atol(argv[i]));
    }
  }
  if (scales.empty()) scales = {2'000, 20'000, 50'000};
  if (geteuid() != 0) {
    std::printf("scale: needs root (the daemon's test build and its descriptor limit); skipped\n");
    return 0;
  }
  const long running = static_cast<long>(listPids().size());
  const PidRoom room(running + *std::max_element(scales.begin(), scales.end()) + 8'000);
  std::printf("machine: %ld processes running, pid_max %s", running, readFile("/proc/sys/kernel/pid_max").c_str());

  std::vector<ScaleResult> results;
  for (const long extra : scales) {
    if (!room.enough(running + extra + 2'000)) {
      std::printf("  %6ld extra: skipped, pid_max leaves no room\n", extra);
      continue;
    }
    results.push_back(ScaleResult{});
    results.back().extra = extra;
  }
  long idle = 0, concurrentAt = 0;
  // The daemon as installed first (the task table), then the same without the capabilities
  // the program needs (procfs), each over every scale.
  for (const bool procfsOnly : {false, true}) {
    if (procfsOnly && tableOnly) break;
    Daemon daemon(nofile, procfsOnly);
    if (!daemon.ready()) {
      std::printf("scale: the daemon did not start or admit this benchmark\n");
      return 1;
    }
    for (int i = 0; i < 3; ++i) (void)daemon.counters();
    if (!procfsOnly) idle = daemon.residentKilobytes();
    std::printf("%s daemon idle, after three counters requests: resident %.1f MB\n",
                procfsOnly ? "procfs" : "task-table", megabytes(daemon.residentKilobytes()));
    for (ScaleResult& result : results) {
      tessary::bench::SleeperFarm farm(TESSARY_SCALE_FARM, result.extra, farmSeconds);
      if (farm.started() < result.extra)
        std::printf("  only %ld of %ld sleepers could be started\n", farm.started(), result.extra);
      const int rounds = result.extra >= 20'000 ? 5 : 9;
      if (!measureScale(daemon, result, rounds, !procfsOnly, procfsOnly ? result.procfs : result.taskTable)) {
        std::printf("  %6ld extra: no figure for the %s daemon\n", result.extra, procfsOnly ? "procfs" : "task-table");
        if (procfsOnly) break;
        return 1;
      }
      if (procfsOnly) continue;
      if (&result == &results.back()) {
        result.residentConcurrent = residentWithConcurrentRequests(daemon, result.anonymousConcurrent);
        concurrentAt = result.extra;
      }
      farm.end();
      std::printf("  %6ld extra: %zu listed; resident %.1f MB during (peak %.1f MB); after they end:", result.extra,
                  result.listed, megabytes(result.residentDuring), megabytes(daemon.peakKilobytes()));
      for (int i = 0; i < 3; ++i) {
        (void)daemon.counters();
        result.residentAfter = daemon.residentKilobytes();
        std::printf(" %.1f", megabytes(result.residentAfter));
      }
      std::printf(" MB\n");
    }
  }
  std::printf("\nper process, microseconds (medians of interleaved rounds):\n");
  std::printf("%8s %8s %12s %12s %12s %12s %12s %8s %8s %8s\n", "extra", "listed", "(a) table", "(p) procfs",
              "(b) stat", "(c) ps -e", "(t) top", "a/b", "c/a", "t/a");
  for (const ScaleResult& r : results) {
    std::printf("%8ld %8zu %12.2f %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f %8.2f\n", r.extra, r.listed, r.taskTable,
                r.procfs, r.floor, r.ps, r.top, r.taskTable / r.floor, r.ps / r.taskTable, r.top / r.taskTable);
  }
  if (!dataPath.empty()) {
    std::ofstream data(dataPath);
    data << "# extra listed task-table procfs stat-floor ps top (microseconds per process)\n";
    for (const ScaleResult& r : results) {
      data << r.extra << ' ' << r.listed << ' ' << r.taskTable << ' ' << r.procfs << ' ' << r.floor << ' ' << r.ps
           << ' ' << r.top << '\n';
    }
  }
  if (results.empty()) return 0;
  const ScaleResult& largest = results.back();
  for (const ScaleResult& r : results) {
    std::printf("task table at %ld extra: %.2f us per process (target at most 3 us)\n", r.extra, r.taskTable);
  }
  if (results.size() >= 2) {
    const ScaleResult& smallest = results.front();
    std::printf(
        "task table, per-process cost at %ld against %ld extra: %.2f (target at most 1.2); procfs fallback: %.2f\n",
        largest.extra, smallest.extra, largest.taskTable / smallest.taskTable, largest.procfs / smallest.procfs);
  }
  if (concurrentAt != 0) {
    std::printf(
        "task-table daemon RSS at %ld extra with 16 concurrent counters requests: %.1f MB (target at most 20 MB),"
        " of which %.1f MB its own memory and %.1f MB mapped files; after they end: %.1f MB against %.1f MB idle"
        " (target within 2 MB)\n",
        concurrentAt, megabytes(largest.residentConcurrent), megabytes(largest.anonymousConcurrent),
        megabytes(largest.residentConcurrent - largest.anonymousConcurrent), megabytes(largest.residentAfter),
        megabytes(idle));
  }
  return 0;
}
