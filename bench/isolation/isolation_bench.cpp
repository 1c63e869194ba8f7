// Isolation between users, against the installed daemon in the sandbox (scripts/bench
// isolation runs it there). Every figure has its baseline from the same run.
//
// 1. Another user's load: an ordinary user (uid 2202) runs 16 loops of the setgid
//    `tessary counters --raw` and 8 loops whose calls it abandons after 0.5 s (the client is
//    killed), while an honest user (this process, signed like the client, one connection per
//    call as the CLI does) asks for counters and hardware. The honest medians under that load
//    against the quiet medians of the same run, taken before, between and after the loads;
//    every honest call that fails or times out is counted. Two more loads split the figure:
//    the same user's requests without new processes, and new processes without requests.
// 2. Shared walks: with 20,000 extra sleeping processes, the daemon's CPU for 16 counters
//    requests sent at once (16 connections) against its CPU for one request alone.
//
//   tessary-isolation-bench [--rounds N] [--extra N]     defaults: 40 rounds a load, 20000 extra
#include <signal.h>
#include <spawn.h>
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
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.h"
#include "sleeper_farm.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned attackerUserID = 2202;
constexpr int countersLoops = 16;
constexpr int abandoningLoops = 8;
constexpr double hardwareTargetMs = 50.0;  // median under load
constexpr double sharedCpuTarget = 2.0;    // 16 at once, against one
constexpr int concurrentRequests = 16;
constexpr int roundsPerBlock = 5;
constexpr unsigned farmSeconds = 900;

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

pid_t daemonPid() {
  const char* sandbox = std::getenv("TESSARY_SANDBOX");
  if (sandbox == nullptr) return -1;
  return static_cast<pid_t>(std::atoi(readFile(std::string(sandbox) + "/daemon.pid").c_str()));
}

// User plus system time of the whole process (threads that ended included), in clock ticks.
long cpuTicks(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const char* field = stat.c_str() + close + 2;  // field 3, the state
  for (int i = 3; i < 14 && *field != '\0'; ++i) field = std::strchr(field, ' ') + 1;
  char* end = nullptr;
  const long user = std::strtol(field, &end, 10);
  const long system = std::strtol(end, nullptr, 10);
  return user + system;
}

// A process group of its own, so that a loop and every client it started end together.
pid_t spawnGroup(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// The other user's load: loops as that user, each counting its answered and failed calls
// in a file of its own.
//   cli:   the load the figure is for: 16 loops of `tessary counters --raw` and 8 loops that
//          abandon their calls after 0.5 s (the client killed);
//   views: requests without new processes: 16 live views (`tessary top -b -d 0.1`), each a
//          counters, an energy and a hardware request every 0.1 s on one connection;
//   churn: new processes without requests: 24 loops starting `/bin/true`.
// `views` and `churn` split the `cli` figure into what the requests cost the honest user and
// what the walks pay for processes that are new at every walk (their names are resolved).
enum class LoadKind { cli, views, churn };

const char* describe(LoadKind kind) {
  switch (kind) {
    case LoadKind::cli: return "16 loops of `tessary counters --raw` and 8 that abandon their calls after 0.5 s";
    case LoadKind::views: return "16 live views refreshing every 0.1 s (requests, no new processes)";
    case LoadKind::churn: return "24 loops starting /bin/true (new processes, no requests)";
  }
  return "";
}

class Load {
 public:
  Load(const std::string& directory, LoadKind kind) : directory_(directory) {
    for (int i = 0; i < countersLoops + abandoningLoops; ++i) {
      const std::string tally = directory_ + "/loop" + std::to_string(i);
      std::string call;
      if (kind == LoadKind::cli) {
        call = i >= countersLoops ? "timeout -s KILL 0.5 /usr/bin/tessary counters --raw"
                                  : "/usr/bin/tessary counters --raw";
      } else if (kind == LoadKind::views) {
        if (i >= countersLoops) break;
        call = "/usr/bin/tessary top -b -d 0.1";
      } else {
        call = "/bin/true";
      }
      const std::string script = "rm -f " + tally + "; while :; do if " + call + " >/dev/null 2>&1; then printf a >>" +
                                 tally + "; else printf f >>" + tally + "; fi; done";
      const std::string user = std::to_string(attackerUserID);
      loops_.push_back(
          spawnGroup({"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "/bin/sh", "-c", script}));
    }
    // The renaming big-argv processes (2,000 forks sharing a 1 MiB argv, each renaming
    // itself every 100 ms) join the `cli` load here once reading a process's name is bounded.
  }
  ~Load() { stop(); }
  void stop() {
    for (const pid_t loop : loops_) {
      if (loop > 0) kill(-loop, SIGKILL);
    }
    for (const pid_t loop : loops_) {
      if (loop > 0) waitpid(loop, nullptr, 0);
    }
    loops_.clear();
  }
  // Calls answered and failed (abandoned, timed out or refused), over every loop.
  std::pair<long, long> tally() const {
    long answered = 0, failed = 0;
    for (int i = 0; i < countersLoops + abandoningLoops; ++i) {
      const std::string marks = readFile(directory_ + "/loop" + std::to_string(i));
      answered += std::count(marks.begin(), marks.end(), 'a');
      failed += std::count(marks.begin(), marks.end(), 'f');
    }
    return {answered, failed};
  }

 private:
  const std::string directory_;
  std::vector<pid_t> loops_;
};

struct Calls {
  std::vector<double> counters, hardware;  // milliseconds, answered calls only
  int failed = 0;

  void append(const Calls& other) {
    counters.insert(counters.end(), other.counters.begin(), other.counters.end());
    hardware.insert(hardware.end(), other.hardware.begin(), other.hardware.end());
    failed += other.failed;
  }
};

// One call on a connection of its own, as the CLI makes it: connect, admission, the call.
std::optional<double> timedCall(const char* operation) {
  const auto start = Clock::now();
  auto connected = tessary::client::HelperClient::connect();
  if (!connected.ok()) return std::nullopt;
  const auto reply = connected.value()->collect(operation);
  if (!reply.ok()) return std::nullopt;
  return millisecondsSince(start);
}

void honestRounds(int rounds, Calls& calls) {
  for (int round = 0; round < rounds; ++round) {
    for (const char* operation : {"counters", "hardware"}) {
      const std::optional<double> took = timedCall(operation);
      if (!took) {
        ++calls.failed;
        continue;
      }
      (std::strcmp(operation, "counters") == 0 ? calls.counters : calls.hardware).push_back(*took);
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Daemon CPU in ticks for `requests` counters requests sent at once, one connection each;
// -1 when one fails.
long cpuForRequestsAtOnce(pid_t daemon, int requests, double& wallMs) {
  std::vector<std::unique_ptr<tessary::client::HelperClient>> clients;
  for (int i = 0; i < requests; ++i) {
    auto connected = tessary::client::HelperClient::connect();
    if (!connected.ok()) return -1;
    clients.push_back(std::move(connected.value()));
  }
  // Sent back to back from this thread; each reply comes on its connection's reader thread.
  std::latch done(requests);
  std::atomic<int> failures{0};
  const long before = cpuTicks(daemon);
  const auto start = Clock::now();
  for (auto& client : clients) {
    client->collect(
        "counters",
        [&](tessary::Result<tessary::Bytes, tessary::client::Error> reply) {
          if (!reply.ok()) failures.fetch_add(1);
          done.count_down();
        },
        60s);
  }
  done.wait();
  wallMs = millisecondsSince(start);
  const long after = cpuTicks(daemon);
  return failures == 0 ? after - before : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 40;
  long extra = 20000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--extra") == 0) extra = std::atol(argv[i + 1]);
  }
  const pid_t daemon = daemonPid();
  if (daemon <= 0) {
    std::printf("isolation bench: run inside the sandbox (scripts/bench isolation); no daemon pid found\n");
    return 1;
  }
  const std::string scratch = "/run/tessary-isolation-bench";
  std::filesystem::create_directories(scratch);
  std::filesystem::permissions(scratch, std::filesystem::perms::all);
  for (int i = 0; i < 3; ++i) (void)timedCall("counters");  // warm: identities and descriptors

  // 1. For each load, blocks of quiet rounds and loaded rounds in turn, so that both see the
  // same machine (other work on it changes a walk's cost from one minute to the next); each
  // block's ratio is taken within the block, and the median of those ratios is the figure.
  const LoadKind kinds[] = {LoadKind::cli, LoadKind::views, LoadKind::churn};
  const int blocks = std::max(1, rounds / roundsPerBlock);
  for (const LoadKind kind : kinds) {
    Calls quiet, loaded;
    std::vector<double> ratios;
    std::pair<long, long> tally{0, 0};
    for (int block = 0; block < blocks; ++block) {
      Calls quietBlock, loadedBlock;
      honestRounds(roundsPerBlock, quietBlock);
      {
        Load load(scratch, kind);
        std::this_thread::sleep_for(1s);  // let the loops reach their pace
        honestRounds(roundsPerBlock, loadedBlock);
        const auto [answered, failed] = load.tally();
        tally.first += answered;
        tally.second += failed;
      }
      if (!quietBlock.counters.empty() && !loadedBlock.counters.empty()) {
        ratios.push_back(median(loadedBlock.counters) / median(quietBlock.counters));
      }
      quiet.append(quietBlock);
      loaded.append(loadedBlock);
    }
    std::printf("another user's load: %s\n", describe(kind));
    if (kind == LoadKind::cli) {
      std::printf("  its calls meanwhile: %ld answered, %ld failed or abandoned\n", tally.first, tally.second);
    }
    std::printf("  honest counters median: quiet %.1f ms, loaded %.1f ms; hardware: quiet %.1f ms, loaded %.1f ms\n",
                median(quiet.counters), median(loaded.counters), median(quiet.hardware), median(loaded.hardware));
    std::printf("  honest calls failed or timed out: quiet %d, loaded %d%s\n", quiet.failed, loaded.failed,
                kind == LoadKind::cli ? " (target 0)" : "");
    std::printf("  counters loaded/quiet, median of %zu blocks = %.2f (range %.2f to %.2f)%s\n", ratios.size(),
                median(ratios), ratios.empty() ? 0.0 : *std::min_element(ratios.begin(), ratios.end()),
                ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end()),
                kind == LoadKind::cli ? " (target at most 2.0)" : "");
    if (kind == LoadKind::cli) {
      std::printf("  hardware median under load = %.1f ms (target under %.0f ms)\n", median(loaded.hardware),
                  hardwareTargetMs);
    }
  }

  // 2. Shared walks at scale.
  tessary::bench::SleeperFarm farm(TESSARY_SLEEPER_FARM, extra, farmSeconds);
  std::printf("shared walks: %ld extra sleeping processes\n", farm.started());
  for (int i = 0; i < 2; ++i) (void)timedCall("counters");  // warm at this scale
  std::vector<double> single, together;
  double wall = 0;
  std::vector<double> singleWall, togetherWall;
  for (int round = 0; round < 5; ++round) {
    const long one = cpuForRequestsAtOnce(daemon, 1, wall);
    singleWall.push_back(wall);
    const long sixteen = cpuForRequestsAtOnce(daemon, concurrentRequests, wall);
    togetherWall.push_back(wall);
    if (one < 0 || sixteen < 0) {
      std::printf("  round %d: a request failed\n", round);
      continue;
    }
    single.push_back(static_cast<double>(one));
    together.push_back(static_cast<double>(sixteen));
  }
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double singleCpu = median(single) * tick, togetherCpu = median(together) * tick;
  std::printf(
      "  daemon CPU: one request %.0f ms (wall %.0f ms), %d at once %.0f ms (wall %.0f ms), medians of %zu rounds\n",
      singleCpu, median(singleWall), concurrentRequests, togetherCpu, median(togetherWall), single.size());
  std::printf("  %d at once / one = %.2f (target at most %.1f)\n", concurrentRequests,
              singleCpu > 0 ? togetherCpu / singleCpu : 0.0, sharedCpuTarget);
  return 0;
}
