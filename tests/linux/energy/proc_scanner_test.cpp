// The sampler's process scan: on a fixture tree with a CPU clock of the test's making, and on
// this machine with real processes whose threads wake.
#include "proc_scanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "child_runner.h"
#include "energy_model.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sampler::ProcessActivity;
using sampler::ProcScanner;

// A tree laid out like /proc with what the scan reads: each process's stat (name, thread
// count, start time) and the schedstat of its main thread and of every thread.
class ProcFixture {
 public:
  ProcFixture() {
    std::string pattern = (fs::temp_directory_path() / "tessary-scan-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
    root_ = pattern;
  }
  ~ProcFixture() { fs::remove_all(root_); }
  ProcFixture(const ProcFixture&) = delete;
  ProcFixture& operator=(const ProcFixture&) = delete;

  std::string root() const { return root_.string(); }

  // Process `pid` with its threads and how often each has been put on a CPU so far.
  void process(std::int32_t pid, const std::string& name, std::uint64_t start,
               const std::map<std::int32_t, std::uint64_t>& threads) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::remove_all(dir);
    fs::create_directories(dir / "task");
    std::string stat = std::to_string(pid) + " (" + name + ")";
    for (int field = 3; field <= 28; ++field) {
      stat += " " + (field == 3    ? std::string("S")
                     : field == 20 ? std::to_string(threads.size())
                     : field == 22 ? std::to_string(start)
                                   : std::string("0"));
    }
    write(dir / "stat", stat + "\n");
    for (const auto& [tid, count] : threads) {
      fs::create_directories(dir / "task" / std::to_string(tid));
      write(dir / "task" / std::to_string(tid) / "schedstat", "100 0 " + std::to_string(count) + "\n");
      if (tid == pid) write(dir / "schedstat", "100 0 " + std::to_string(count) + "\n");
    }
  }
  void end(std::int32_t pid) { fs::remove_all(root_ / std::to_string(pid)); }

  std::map<std::int32_t, std::uint64_t> cpu;  // the CPU clock of each process, ns

 private:
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  fs::path root_;
};

const ProcessActivity* find(const std::vector<ProcessActivity>& all, std::int32_t pid) {
  for (const ProcessActivity& one : all) {
    if (one.pid == pid) return &one;
  }
  return nullptr;
}

TEST(ProcScanner, CountsCpuAndWakeupsOverEveryThread) {
  ProcFixture tree;
  sampler::ScannerOptions options;
  options.procRoot = tree.root();
  // A kept descriptor of a fixture file would read the old text after the file is replaced,
  // where procfs would say the process is gone: every read here opens the file afresh.
  options.keptDescriptors = 0;
  options.cpuClock = [&tree](std::int32_t pid) -> std::optional<std::uint64_t> {
    const auto found = tree.cpu.find(pid);
    if (found == tree.cpu.end()) return std::nullopt;
    return found->second;
  };
  ProcScanner scanner(options);
  tree.process(10, "single", 500, {{10, 40}});
  tree.process(20, "workers", 600, {{20, 5}, {21, 100}, {22, 7}});
  tree.process(30, "idle", 700, {{30, 9}});
  tree.cpu = {{10, 1'000}, {20, 2'000}, {30, 3'000}};
  const std::vector<ProcessActivity> first = scanner.scan();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_TRUE(find(first, 20)->isNew);
  EXPECT_EQ(find(first, 20)->wakeups, 112u) << "a new process counts from its start";
  EXPECT_EQ(find(first, 20)->cpuNanoseconds, 2'000u);

  // Worker 21 wakes 50 times, 22 ends, 23 starts having woken 4 times; the idle process's
  // files change without its CPU clock moving (nothing of it ran): it is charged nothing.
  tree.process(10, "single", 500, {{10, 45}});
  tree.process(20, "workers", 600, {{20, 5}, {21, 150}, {23, 4}});
  tree.process(30, "idle", 700, {{30, 90}});
  tree.cpu = {{10, 1'500}, {20, 9'000}, {30, 3'000}};
  const std::vector<ProcessActivity> second = scanner.scan();
  ASSERT_EQ(second.size(), 3u);
  EXPECT_FALSE(find(second, 10)->isNew);
  EXPECT_EQ(find(second, 10)->wakeups, 5u);
  EXPECT_EQ(find(second, 10)->cpuNanoseconds, 500u);
  EXPECT_EQ(find(second, 20)->wakeups, 54u) << "worker threads count like the main thread";
  EXPECT_EQ(find(second, 20)->cpuNanoseconds, 7'000u);
  EXPECT_EQ(find(second, 30)->wakeups, 0u);
  EXPECT_EQ(find(second, 30)->cpuNanoseconds, 0u);

  // Process 10 ends and another takes its pid (a later start): a new instance, from its start.
  tree.end(20);
  tree.process(10, "newcomer", 900, {{10, 3}});
  tree.cpu = {{10, 250}, {30, 3'000}};
  const std::vector<ProcessActivity> third = scanner.scan();
  ASSERT_EQ(third.size(), 2u);
  EXPECT_FALSE(find(third, 20));
  EXPECT_TRUE(find(third, 10)->isNew);
  EXPECT_EQ(find(third, 10)->name, "newcomer");
  EXPECT_EQ(find(third, 10)->wakeups, 3u);
  EXPECT_EQ(find(third, 10)->cpuNanoseconds, 250u);
}

// Two processes that wake at the same rate, one from its main thread, one from a worker while
// its main thread sleeps: they wake alike, and the figures say so.
TEST(ProcScanner, AWorkerThreadWakerScoresLikeAMainThreadWaker) {
  const std::unique_ptr<platform::ChildProcessLauncher> launcher = platform::linux_os::makeChildProcessLauncher();
  testing::ChildRun mainWaker(*launcher, TESSARY_WAKER_PATH, {"main", "500"});
  testing::ChildRun workerWaker(*launcher, TESSARY_WAKER_PATH, {"worker", "500"});
  ASSERT_TRUE(mainWaker.child() && workerWaker.child());
  std::this_thread::sleep_for(300ms);
  ProcScanner scanner;
  sampler::EnergyModel model(false);
  scanner.scan();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  std::vector<ProcessActivity> processes = scanner.scan();
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  const ProcessActivity* onMain = find(processes, mainWaker.child()->processIdentifier());
  const ProcessActivity* onWorker = find(processes, workerWaker.child()->processIdentifier());
  ASSERT_TRUE(onMain && onWorker);
  EXPECT_GT(onMain->wakeups, 500u) << "about 1,000 in 2 s";
  EXPECT_GT(onWorker->wakeups, 500u) << "the worker's wake-ups count";
  const double wakeRatio = static_cast<double>(onWorker->wakeups) / static_cast<double>(onMain->wakeups);
  EXPECT_GT(wakeRatio, 0.75);
  EXPECT_LT(wakeRatio, 1.33);

  const sampler::IntervalEnergy energy =
      model.interval(processes, static_cast<std::uint64_t>(elapsed.count()), std::nullopt);
  double mainScore = 0;
  double workerScore = 0;
  for (const sampler::TaskEnergy& task : energy.tasks) {
    if (task.pid == onMain->pid) mainScore = task.milliwatts;
    if (task.pid == onWorker->pid) workerScore = task.milliwatts;
  }
  std::printf("[ figures ] wakers at 500/s: main thread %llu wake-ups, %.3f mW; worker %llu, %.3f mW\n",
              static_cast<unsigned long long>(onMain->wakeups), mainScore,
              static_cast<unsigned long long>(onWorker->wakeups), workerScore);
  ASSERT_GT(mainScore, 0);
  EXPECT_GT(workerScore / mainScore, 0.75);
  EXPECT_LT(workerScore / mainScore, 1.33);
}

// Whatever the number of processes, the scan keeps no more descriptors than its budget and
// still reads every process (beyond the budget each is opened, read and closed).
TEST(ProcScanner, CoversEveryProcessWithinAFixedDescriptorBudget) {
  const auto openDescriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  const std::size_t before = openDescriptors();
  sampler::ScannerOptions options;
  options.keptDescriptors = 16;
  ProcScanner scanner(options);
  scanner.scan();
  const std::vector<ProcessActivity> scanned = scanner.scan();
  std::size_t listed = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    listed += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  EXPECT_LE(scanner.keptDescriptors(), 16u);
  EXPECT_LE(openDescriptors(), before + 16 + 1);
  // Processes come and go on a shared machine between the scan and the listing.
  EXPECT_GT(scanned.size(), listed * 9 / 10) << scanned.size() << " of " << listed;
  EXPECT_TRUE(find(scanned, ::getpid()));
}

}  // namespace
}  // namespace tessary
