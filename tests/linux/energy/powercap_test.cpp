// The sampler's energy figures on fixture powercap trees: which domains are summed, how a
// counter's wrap and a failed read are taken, and that the figures add up to what the
// packages measured above idle, whatever else runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "energy_model.h"
#include "power_fit.h"
#include "powercap_reader.h"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using sampler::EnergyModel;
using sampler::EnergySource;
using sampler::PowercapReader;
using sampler::ProcessActivity;

// A powercap tree laid out as /sys/class/powercap: a directory per zone with its "name",
// "energy_uj" and "max_energy_range_uj". Removed when the test ends.
class PowercapTree {
 public:
  PowercapTree() {
    std::string pattern = (fs::temp_directory_path() / "tessary-powercap-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
    root_ = pattern;
  }
  ~PowercapTree() { fs::remove_all(root_); }
  PowercapTree(const PowercapTree&) = delete;
  PowercapTree& operator=(const PowercapTree&) = delete;

  std::string root() const { return root_.string(); }

  void zone(const std::string& zone, const std::string& name, std::uint64_t microjoules,
            std::uint64_t range = 262'143'328'850) {
    fs::create_directories(root_ / zone);
    write(zone + "/name", name + "\n");
    write(zone + "/max_energy_range_uj", std::to_string(range) + "\n");
    set(zone, microjoules);
  }
  void set(const std::string& zone, std::uint64_t microjoules) {
    fs::remove_all(root_ / zone / "energy_uj");
    write(zone + "/energy_uj", std::to_string(microjoules) + "\n");
  }
  // A counter the kernel refuses to give: reading it fails (root reads any file, so a
  // directory stands in for the refusal).
  void refuse(const std::string& zone) {
    fs::remove_all(root_ / zone / "energy_uj");
    fs::create_directories(root_ / zone / "energy_uj");
  }

 private:
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::trunc) << text;
  }
  fs::path root_;
};

TEST(PowercapReader, SumsThePackagesAndNothingThatHoldsThemOrDuplicatesThem) {
  struct Zone {
    std::string zone, name;
    std::uint64_t before, after;  // microjoules
    bool refused = false;
  };
  struct Case {
    const char* what;
    std::vector<Zone> zones;
    std::vector<std::string> summed;
    double joules;
  };
  const std::uint64_t range = 262'143'328'850;
  const Case cases[] = {
      {"a package and psys, which holds it",
       {{"intel-rapl:0", "package-0", 1'000'000, 6'000'000}, {"intel-rapl:1", "psys", 1'000'000, 14'000'000}},
       {"intel-rapl:0 (package-0)"},
       5},
      {"two packages",
       {{"intel-rapl:0", "package-0", 0, 2'500'000}, {"intel-rapl:1", "package-1", 10, 3'000'010}},
       {"intel-rapl:0 (package-0)", "intel-rapl:1 (package-1)"},
       5.5},
      {"psys alone, where no package is measured",
       {{"intel-rapl:1", "psys", 5, 9'000'005}},
       {"intel-rapl:1 (psys)"},
       9},
      {"a wrapped counter, by its range",
       {{"intel-rapl:0", "package-0", range - 1'000'000, 2'000'000}},
       {"intel-rapl:0 (package-0)"},
       3},
      {"an unreadable package is left out",
       {{"intel-rapl:0", "package-0", 0, 4'000'000}, {"intel-rapl:1", "package-1", 0, 9'000'000, true}},
       {"intel-rapl:0 (package-0)"},
       4},
      {"the MMIO duplicate of a package, and its subzones",
       {{"intel-rapl:0", "package-0", 0, 4'000'000},
        {"intel-rapl-mmio:0", "package-0", 0, 4'000'000},
        {"intel-rapl:0:0", "core", 0, 3'000'000},
        {"intel-rapl:0:1", "uncore", 0, 500'000}},
       {"intel-rapl:0 (package-0)"},
       4},
      {"a package only the MMIO interface shows",
       {{"intel-rapl-mmio:0", "package-0", 0, 2'000'000}},
       {"intel-rapl-mmio:0 (package-0)"},
       2},
  };
  for (const Case& c : cases) {
    PowercapTree tree;
    for (const Zone& zone : c.zones) {
      tree.zone(zone.zone, zone.name, zone.before, range);
      if (zone.refused) tree.refuse(zone.zone);
    }
    PowercapReader reader(tree.root());
    EXPECT_EQ(reader.domainNames(), c.summed) << c.what;
    EXPECT_FALSE(reader.joulesSinceLastRead()) << c.what << ": the first read is the baseline";
    for (const Zone& zone : c.zones) {
      if (!zone.refused) tree.set(zone.zone, zone.after);
    }
    const std::optional<double> joules = reader.joulesSinceLastRead();
    ASSERT_TRUE(joules) << c.what;
    EXPECT_DOUBLE_EQ(*joules, c.joules) << c.what;
  }
  PowercapTree none;
  EXPECT_FALSE(PowercapReader(none.root()).available());
  EXPECT_FALSE(PowercapReader(none.root() + "/missing").available());
}

TEST(PowercapReader, AFailedReadLeavesTheGapToTheNextGoodOne) {
  PowercapTree tree;
  tree.zone("intel-rapl:0", "package-0", 0);
  tree.zone("intel-rapl:1", "package-1", 0);
  PowercapReader reader(tree.root());
  (void)reader.joulesSinceLastRead();
  tree.set("intel-rapl:0", 1'000'000);
  tree.refuse("intel-rapl:1");
  EXPECT_FALSE(reader.joulesSinceLastRead()) << "one package cannot be read: no sum";
  tree.set("intel-rapl:0", 3'000'000);
  tree.set("intel-rapl:1", 2'000'000);
  EXPECT_EQ(reader.joulesSinceLastRead(), 5.0) << "the good read covers the gap";
}

// A machine whose packages take idle + a × CPU seconds + b × wake-ups, with a little noise.
struct Machine {
  double idleWatts = 6;
  double joulesPerCpuSecond = 3;
  double joulesPerWakeup = 2e-4;
  std::uint32_t noiseState = 12345;

  double joules(double seconds, double cpuSeconds, double wakeups) {
    noiseState = noiseState * 1103515245u + 12345u;
    const double noise = 1 + 0.004 * (static_cast<double>(noiseState >> 16 & 0xff) / 255 - 0.5);
    return (idleWatts * seconds + joulesPerCpuSecond * cpuSeconds + joulesPerWakeup * wakeups) * noise;
  }
};

ProcessActivity activity(std::int32_t pid, double cpuSeconds, double wakeups) {
  ProcessActivity process;
  process.pid = pid;
  process.name = "p" + std::to_string(pid);
  process.cpuNanoseconds = static_cast<std::uint64_t>(cpuSeconds * 1e9);
  process.wakeups = static_cast<std::uint64_t>(wakeups);
  return process;
}

// The load of interval `i`: process 1 steady, others coming and going in a mix of CPU-heavy and
// wake-up-heavy work, so that the intervals tell the terms apart.
std::vector<ProcessActivity> load(int i, double scale) {
  std::vector<ProcessActivity> processes{activity(1, 0.25, 2'000)};
  const double cpu = scale * (1 + (i * 7 % 11)) * 0.3;
  const double wakeups = scale * (1 + (i * 5 % 13)) * 4'000;
  processes.push_back(activity(2, cpu, 100));
  processes.push_back(activity(3, 0.01 * scale, wakeups));
  if (i % 3 == 0) processes.push_back(activity(4, 0.5 * scale, 1'000 * scale));
  return processes;
}

double sumOf(const std::vector<ProcessActivity>& processes, bool cpu) {
  double sum = 0;
  for (const ProcessActivity& process : processes) {
    sum += cpu ? static_cast<double>(process.cpuNanoseconds) / 1e9 : static_cast<double>(process.wakeups);
  }
  return sum;
}

double attributedJoules(const sampler::IntervalEnergy& interval, double seconds) {
  double joules = 0;
  for (const sampler::TaskEnergy& task : interval.tasks) joules += task.milliwatts / 1000 * seconds;
  return joules;
}

double milliwattsOf(const sampler::IntervalEnergy& interval, std::int32_t pid) {
  for (const sampler::TaskEnergy& task : interval.tasks) {
    if (task.pid == pid) return task.milliwatts;
  }
  return -1;
}

// Two packages (one wrapping), psys and an MMIO duplicate beside them, counted interval by
// interval: once the fit has settled, what the processes are charged adds up to the
// packages' energy above their true idle power, within 1 %, in every interval.
TEST(EnergyModel, AttributedEnergySumsToThePackagesAboveIdle) {
  PowercapTree tree;
  const std::uint64_t range = 262'143'328'850;
  std::map<std::string, std::uint64_t> counters{
      {"intel-rapl:0", 0}, {"intel-rapl:1", range - 40'000'000}, {"intel-rapl:2", 0}, {"intel-rapl-mmio:0", 0}};
  tree.zone("intel-rapl:0", "package-0", counters["intel-rapl:0"], range);
  tree.zone("intel-rapl:1", "package-1", counters["intel-rapl:1"], range);
  tree.zone("intel-rapl:2", "psys", 0, range);
  tree.zone("intel-rapl-mmio:0", "package-0", 0, range);
  PowercapReader reader(tree.root());
  ASSERT_EQ(reader.domainNames().size(), 2u);
  (void)reader.joulesSinceLastRead();
  EnergyModel model(reader.available());
  Machine machine;
  constexpr double seconds = 5;
  int checked = 0;
  for (int i = 0; i < 60; ++i) {
    std::vector<ProcessActivity> processes = load(i, 1);
    const double joules = machine.joules(seconds, sumOf(processes, true), sumOf(processes, false));
    // Package 0 takes 60 %, package 1 the rest; psys shows more than both; the duplicate the same.
    const auto advance = [&](const std::string& zone, double share) {
      counters[zone] = (counters[zone] + static_cast<std::uint64_t>(joules * share * 1e6)) % (range + 1);
      tree.set(zone, counters[zone]);
    };
    advance("intel-rapl:0", 0.6);
    advance("intel-rapl:1", 0.4);
    advance("intel-rapl:2", 1.7);
    advance("intel-rapl-mmio:0", 0.6);
    const std::optional<double> measured = reader.joulesSinceLastRead();
    ASSERT_TRUE(measured) << i;
    EXPECT_NEAR(*measured, joules, 1e-5) << i << ": packages only, the wrap taken";
    const sampler::IntervalEnergy interval =
        model.interval(std::move(processes), static_cast<std::uint64_t>(seconds * 1e9), measured);
    EXPECT_EQ(interval.source, EnergySource::powercap);
    // By construction, the processes are charged what lies above the fitted baseline.
    EXPECT_NEAR(attributedJoules(interval, seconds), *measured - *interval.idleWatts * seconds, 1e-6 * *measured) << i;
    if (i < 20) continue;
    const double aboveIdle = joules - machine.idleWatts * seconds;
    EXPECT_NEAR(attributedJoules(interval, seconds), aboveIdle, 0.01 * aboveIdle) << "interval " << i;
    ++checked;
  }
  EXPECT_EQ(checked, 40);
  EXPECT_NEAR(model.fit().terms().idleWatts, machine.idleWatts, 0.05 * machine.idleWatts);
  EXPECT_NEAR(model.fit().terms().joulesPerWakeup, machine.joulesPerWakeup, 0.2 * machine.joulesPerWakeup)
      << "the per-event term, fitted against the measured power";
}

// Process 1 does the same in both runs; in the second, much else runs beside it. Its figure
// is the power it adds, not its share of everything the machine spends.
TEST(EnergyModel, AProcessScoresWhatItAddsWhateverElseRuns) {
  Machine machine;
  const double own = machine.joulesPerCpuSecond * 0.25 + machine.joulesPerWakeup * 2'000;  // per 1 s interval
  std::vector<double> scores;
  for (const double others : {0.05, 3.0}) {
    EnergyModel model(true);
    Machine truth;
    double score = 0;
    for (int i = 0; i < 60; ++i) {
      std::vector<ProcessActivity> processes = load(i, others);
      const double joules = truth.joules(1, sumOf(processes, true), sumOf(processes, false));
      score = milliwattsOf(model.interval(std::move(processes), 1'000'000'000, joules), 1);
    }
    scores.push_back(score);
  }
  EXPECT_NEAR(scores[0], 1000 * own, 0.03 * 1000 * own) << "alone";
  EXPECT_NEAR(scores[1], 1000 * own, 0.03 * 1000 * own) << "beside a busy machine";
  EXPECT_NEAR(scores[0], scores[1], 0.03 * scores[0]);
}

// A failed read changes nothing about how the interval is charged; the next good read covers
// both intervals, and the two together add up to the energy above idle again.
TEST(EnergyModel, AFailedReadHoldsTheLastGoodRatio) {
  EnergyModel model(true);
  Machine machine;
  for (int i = 0; i < 30; ++i) {
    std::vector<ProcessActivity> processes = load(i, 1);
    const double joules = machine.joules(5, sumOf(processes, true), sumOf(processes, false));
    model.interval(std::move(processes), 5'000'000'000, joules);
  }
  const sampler::Costs before = model.costs();
  std::vector<ProcessActivity> failed = load(30, 1);
  std::vector<ProcessActivity> next = load(31, 1);
  const double joules = machine.joules(5, sumOf(failed, true), sumOf(failed, false)) +
                        machine.joules(5, sumOf(next, true), sumOf(next, false));
  const sampler::IntervalEnergy held = model.interval(failed, 5'000'000'000, std::nullopt);
  EXPECT_EQ(held.source, EnergySource::heldRatio);
  EXPECT_FALSE(held.packageJoules);
  EXPECT_EQ(model.costs().joulesPerCpuSecond, before.joulesPerCpuSecond);
  const double cpu = static_cast<double>(failed[0].cpuNanoseconds) / 1e9;
  EXPECT_DOUBLE_EQ(milliwattsOf(held, 1),
                   1000 * (before.joulesPerCpuSecond * cpu + before.joulesPerWakeup * 2'000) / 5);
  const sampler::IntervalEnergy covered = model.interval(next, 5'000'000'000, joules);
  EXPECT_EQ(covered.source, EnergySource::powercap);
  const double aboveIdle = joules - machine.idleWatts * 10;
  EXPECT_NEAR(attributedJoules(held, 5) + attributedJoules(covered, 5), aboveIdle, 0.01 * aboveIdle);
}

// Without powercap: the proxy, named as one, at the assumed costs.
TEST(EnergyModel, WithoutPowercapTheProxyChargesCpuAndWakeups) {
  EnergyModel model(false);
  const sampler::IntervalEnergy interval =
      model.interval({activity(10, 1.0, 200), activity(11, 0, 0)}, 2'000'000'000, std::nullopt);
  EXPECT_EQ(interval.source, EnergySource::proxy);
  EXPECT_EQ(sampler::sourceName(interval.source), "proxy: CPU time and wake-ups");
  ASSERT_EQ(interval.tasks.size(), 2u);
  // 1 CPU second and 200 wake-ups in 2 s: (5 J + 0.02 J) / 2 s.
  EXPECT_DOUBLE_EQ(interval.tasks[0].milliwatts, 1000 * (5.0 + 200 * 1e-4) / 2);
  EXPECT_DOUBLE_EQ(interval.tasks[0].cpuMillisecondsPerSecond, 500);
  EXPECT_DOUBLE_EQ(interval.tasks[0].wakeupsPerSecond, 100);
  EXPECT_EQ(interval.tasks[1].milliwatts, 0);
  EXPECT_FALSE(interval.packageJoules);
}

}  // namespace
}  // namespace tessary
