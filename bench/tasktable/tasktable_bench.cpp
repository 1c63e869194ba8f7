// Where a counters sample over the kernel task table spends its time, in this process and
// with nothing else around it: with 2,000, 20,000 and 50,000 extra sleeping children (or the
// counts given), medians of interleaved rounds of
//   (p) one pass of the task-table program alone, into a kept snapshot of every process,
//   (f) one pass through the source's forEachProcess, each process handed to a visitor that
//       only counts it as soon as it is whole (nothing of the pass kept),
//   (s) a warm counters sample as the daemon composes it, its binary form and the client's
//       decoding of it,
//   (b) the stat-only floor: list /proc, open-read-close every stat,
// per process, with s/b, p/b, s/p and f/p. Needs root (the program's capabilities).
//   tessary-tasktable-bench [rounds=9] [extra ...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "counters/counters.h"
#include "counters/name_resolver.h"
#include "platform/linux/bpf_task_table.h"
#include "platform/linux/detached_thread_launcher.h"
#include "platform/linux/linux_clock.h"
#include "platform/linux/process_source.h"
#include "platform/linux/procfs_name_reader.h"
#include "platform/linux/task_table_process_info.h"
#include "procfs_baselines.h"
#include "protocol/counter_snapshot.h"

namespace {

namespace os = tessary::platform::linux_os;
using tessary::bench::Clock;
using tessary::bench::microsecondsSince;

class PrintedLog final : public tessary::platform::Log {
 public:
  void write(tessary::platform::LogLevel, std::string_view, std::string_view line) override {
    std::printf("  log: %.*s\n", static_cast<int>(line.size()), line.data());
  }
};

// Enough for the long names of 50,000 sleepers and more, at a thousand a sample.
constexpr int maximumWarmSamples = 400;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Children that sleep until they are killed; killed and reaped when this goes.
class Sleepers {
 public:
  explicit Sleepers(long count) {
    for (long i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        for (;;) pause();
      }
      if (child < 0) break;
      children_.push_back(child);
    }
  }
  ~Sleepers() {
    for (const pid_t child : children_) kill(child, SIGKILL);
    for (const pid_t child : children_) waitpid(child, nullptr, 0);
  }
  std::size_t started() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::vector<long> scales;
  for (int i = 2; i < argc; ++i) scales.push_back(std::atol(argv[i]));
  if (scales.empty()) scales = {2'000, 20'000, 50'000};
  if (geteuid() != 0) {
    std::printf("tasktable: needs root (the task-table program's capabilities); skipped\n");
    return 0;
  }
  auto program = os::TaskTableProgram::load();
  if (!program) {
    std::printf("tasktable: the program does not load here (%s); skipped\n", program.error().description.c_str());
    return 0;
  }
  PrintedLog log;
  os::LinuxClock clock;
  const tessary::platform::Uptime uptime(clock);
  const std::unique_ptr<tessary::platform::ProcessInfo> source = os::makeProcessSource(os::ProcfsOptions{}, log);
  const std::unique_ptr<tessary::platform::ThreadLauncher> threads = os::makeDetachedThreadLauncher();
  tessary::counters::NameResolver names(os::makeProcfsNameReader("/proc"), *threads, uptime);
  tessary::counters::Counters counters(*source, uptime, nullptr, &names);
  os::TaskTableSnapshot pass;
  std::printf("%8s %8s %12s %12s %12s %12s %8s %8s %8s %8s\n", "extra", "listed", "(p) pass", "(f) each", "(s) sample",
              "(b) stat", "s/b", "p/b", "s/p", "f/p");
  for (const long extra : scales) {
    const Sleepers sleepers(extra);
    // Warm: identities made, long names read (one read per instance, as in the daemon). The
    // resolver queues a bounded number of reads per owner and sample, so sleepers whose
    // 15-byte command names may have been cut take a sample per thousand or so to be named:
    // warm until a sample leaves the resolver nothing queued and nothing refused.
    int warm = 0;
    while (warm < maximumWarmSamples) {
      const tessary::counters::NameResolver::Counts before = names.counts();
      (void)counters.takeSnapshot(0);
      const tessary::counters::NameResolver::Counts after = names.counts();
      if (++warm >= 5 && after.queued == 0 && after.refused == before.refused && after.reads == before.reads) break;
    }
    std::vector<double> passCost, eachCost, sampleCost, floorCost;
    std::size_t listed = 0;
    for (int round = 0; round < rounds; ++round) {
      Clock::time_point start = Clock::now();
      if (!pass.read(*program.value())) return 1;
      passCost.push_back(microsecondsSince(start) /
                         static_cast<double>(std::max<std::size_t>(pass.processes().size(), 1)));
      start = Clock::now();
      std::size_t visited = 0;
      source->forEachProcess([&](std::int32_t, const tessary::platform::RusageInfo&) { ++visited; });
      eachCost.push_back(microsecondsSince(start) / static_cast<double>(std::max<std::size_t>(visited, 1)));
      start = Clock::now();
      // As the daemon answers: the sample with its reply, then the client's decoding.
      const std::uint32_t requester[] = {0};
      const auto decoded = tessary::protocol::CounterSnapshot::decoded(counters.takeSample(requester).takeReply(0));
      const double elapsed = microsecondsSince(start);
      listed = decoded ? decoded->processes.size() : 0;
      sampleCost.push_back(elapsed / static_cast<double>(std::max<std::size_t>(listed, 1)));
      std::size_t processes = 0;
      const double floor = tessary::bench::statFloorMicroseconds(processes);
      floorCost.push_back(floor / static_cast<double>(std::max<std::size_t>(processes, 1)));
    }
    const double p = median(passCost), f = median(eachCost), s = median(sampleCost), b = median(floorCost);
    std::printf("%8zu %8zu %12.2f %12.2f %12.2f %12.2f %8.2f %8.2f %8.2f %8.2f   (warm after %d samples)\n",
                sleepers.started(), listed, p, f, s, b, s / b, p / b, s / p, f / p, warm);
  }
  std::printf("source: %s\n", os::readsTaskTable(*source) ? "task table" : "procfs");
  return 0;
}
