// The round trip of `version` through the client library and the socket, against a bare echo
// over a Unix socket pair in this same binary, with every thread of the process confined to
// one, two and five CPUs in turn (interleaved, in blocks), and calls per second over 64
// connections.
//   build-bench/bench/channel/tessary-channel-bench (scripts/bench channel)
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "client/helper_client.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/unix_listener.h"
#include "service/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Spread {
  double median, p99;  // microseconds
};

Spread spreadOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One thread echoes 17-byte messages (a version call's size) with 21 bytes (its reply's)
// over a socket pair: the floor any round trip over a Unix socket pays.
class BareEcho {
 public:
  BareEcho() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
    echo_ = std::thread([fd = pair_[1]] {
      char buffer[64];
      while (recv(fd, buffer, 17, MSG_WAITALL) == 17) send(fd, buffer, 21, MSG_NOSIGNAL);
    });
  }
  ~BareEcho() {
    shutdown(pair_[0], SHUT_RDWR);
    echo_.join();
    close(pair_[0]);
    close(pair_[1]);
  }
  void roundTrip() {
    char buffer[64] = {};
    send(pair_[0], buffer, 17, MSG_NOSIGNAL);
    recv(pair_[0], buffer, 21, MSG_WAITALL);
  }

 private:
  int pair_[2];
  std::thread echo_;
};

// Confines every thread of this process (the listener's, the echo's, the client's) to `cpus`.
// A thread's affinity is its own, so each is set by its id.
bool confineProcess(const cpu_set_t& cpus) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool all = true;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    all = sched_setaffinity(std::atoi(entry->d_name), sizeof cpus, &cpus) == 0 && all;
  }
  closedir(tasks);
  return all;
}

// A set of `count` CPUs taken from those this process may use, or nothing when too few.
struct Placement {
  int count;
  cpu_set_t cpus;
  std::string names;
  std::vector<double> echo, version;
};

std::vector<Placement> placements(const cpu_set_t& allowed, std::initializer_list<int> counts) {
  std::vector<int> usable;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) usable.push_back(cpu);
  }
  std::vector<Placement> result;
  for (const int count : counts) {
    if (count > static_cast<int>(usable.size())) {
      std::printf("  (%d CPUs: only %zu usable here, placement skipped)\n", count, usable.size());
      continue;
    }
    Placement placement{count, {}, {}, {}, {}};
    CPU_ZERO(&placement.cpus);
    for (int i = 0; i < count; ++i) {
      CPU_SET(usable[static_cast<std::size_t>(i)], &placement.cpus);
      placement.names += (i ? "," : "") + std::to_string(usable[static_cast<std::size_t>(i)]);
    }
    result.push_back(std::move(placement));
  }
  return result;
}

}  // namespace

int main() {
  using namespace tessary;
  namespace os = platform::linux_os;
  char pattern[] = "/tmp/tessary-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  chmod(pattern, 0755);
  const std::string path = std::string(pattern) + "/service";

  auto dispatch = os::makeAsioDispatch();
  service::CollectQueue collectQueue(*dispatch);
  const service::MeasurementTable measurements{};
  service::Listener delegate(service::SessionContext{collectQueue, measurements, nullptr},
                             protocol::HelperService::codeSigningRequirement("bench", protocol::HelperService::team));
  auto gate = platform::makePassThroughGate();
  os::ListenerResult created = os::makeUnixListener(path, *gate);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().description.c_str());
    return 1;
  }
  created.value()->setDelegate(&delegate);
  created.value()->resume();

  // Each placement, and within it echo and version, take turns in short blocks, so that a
  // change in the machine's load while this runs weighs on all of them alike.
  constexpr int rounds = 10000, blocks = 40, warmUp = 20;
  BareEcho bareEcho;
  auto helper = client::HelperClient::connect(path);
  if (!helper.ok()) return 1;
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  std::vector<Placement> runs = placements(allowed, {1, 2, 5});
  int answered7 = 0;
  for (int block = 0; block < blocks; ++block) {
    for (Placement& placement : runs) {
      // Gather every thread on the placement's first CPU, then let them spread over the
      // placement: each block starts from the same state, so neither path keeps a lucky (or
      // unlucky) split of its two threads across the whole run.
      cpu_set_t first;
      CPU_ZERO(&first);
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &placement.cpus)) {
          CPU_SET(cpu, &first);
          break;
        }
      }
      if (!confineProcess(first) || !confineProcess(placement.cpus)) {
        std::fprintf(stderr, "cannot confine the threads to CPUs %s\n", placement.names.c_str());
        return 1;
      }
      // The first round trips after a move pay for it; they are not counted.
      for (int i = 0; i < warmUp; ++i) {
        bareEcho.roundTrip();
        (void)helper.value()->version();
      }
      for (int i = 0; i < rounds / blocks; ++i) {
        const auto start = Clock::now();
        bareEcho.roundTrip();
        placement.echo.push_back(microsecondsSince(start));
      }
      for (int i = 0; i < rounds / blocks; ++i) {
        const auto start = Clock::now();
        const auto version = helper.value()->version();
        placement.version.push_back(microsecondsSince(start));
        if (version.ok() && version.value() == 7) ++answered7;
      }
    }
  }
  confineProcess(allowed);
  std::printf("round trip over %d calls each per placement     median     p99\n", rounds);
  for (const Placement& placement : runs) {
    const Spread echo = spreadOf(placement.echo);
    const Spread version = spreadOf(placement.version);
    std::printf("  %d CPU%s (%s)\n", placement.count, placement.count == 1 ? "" : "s", placement.names.c_str());
    std::printf("    bare echo (socket pair)    %7.1f us %7.1f us\n", echo.median, echo.p99);
    std::printf("    version via client library %7.1f us %7.1f us\n", version.median, version.p99);
    std::printf("    ratio version/echo, %d CPU%s %5.2fx   %5.2fx   (target: median at most 2x)\n", placement.count,
                placement.count == 1 ? " " : "s", version.median / echo.median, version.p99 / echo.p99);
  }
  std::printf("  %d of %zu version calls answered 7\n", answered7, runs.size() * rounds);
  const double lastMedian = runs.empty() ? 1 : spreadOf(runs.back().version).median;

  constexpr int connections = 64, calls = 1000;
  std::vector<std::unique_ptr<client::HelperClient>> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(std::move(client::HelperClient::connect(path).value()));
  std::atomic<int> answered{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&answered, &client] {
      std::latch done(calls);
      for (int i = 0; i < calls; ++i) {
        client->version([&](Result<std::int64_t, client::Error> r) {
          if (r.ok()) ++answered;
          done.count_down();
        });
      }
      done.wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d connections x %d pipelined version calls: %d answered, %.0f calls/s\n", connections, calls,
              answered.load(), answered / seconds);
  std::printf("  against the one-connection blocking rate (widest placement):  %.2fx\n",
              (answered / seconds) / (1e6 / lastMedian));
  clients.clear();
  std::filesystem::remove_all(pattern);
  return 0;
}
