// The sampler stand-in as the daemon runs it, and its pieces on fixtures.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child_runner.h"
#include "energy/energy_sample.h"
#include "energy/property_list.h"
#include "energy_model.h"
#include "plist_writer.h"
#include "proc_scanner.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using Reason = platform::ChildTermination::Reason;

const std::vector<std::string> daemonArguments = {"--samplers", "tasks", "--show-process-energy", "-i", "60000",
                                                  "-f",         "plist", "-b",                    "0"};

class SamplerTest : public ::testing::Test {
 protected:
  std::unique_ptr<platform::ChildProcessLauncher> launcher = platform::linux_os::makeChildProcessLauncher();
};

TEST_F(SamplerTest, RefusesAnyOtherCommandLine) {
  std::vector<std::vector<std::string>> refused = {{}, {"--help"}};
  std::vector<std::string> shorter(daemonArguments.begin(), daemonArguments.end() - 1);
  refused.push_back(shorter);
  std::vector<std::string> longer = daemonArguments;
  longer.push_back("extra");
  refused.push_back(longer);
  std::vector<std::string> otherInterval = daemonArguments;
  otherInterval[4] = "1000";
  refused.push_back(otherInterval);
  for (const std::vector<std::string>& arguments : refused) {
    testing::ChildRun run(*launcher, TESSARY_SAMPLER_PATH, arguments);
    ASSERT_TRUE(run.child());
    const std::optional<platform::ChildTermination> how = run.waitForEnd(10s);
    ASSERT_TRUE(how);
    EXPECT_EQ(how->reason, Reason::exit);
    EXPECT_EQ(how->status, 2);
    EXPECT_EQ(run.output(), "") << "the usage message goes to standard error";
  }
}

TEST_F(SamplerTest, SamplesOnSignal29AndEndsBySignal15) {
  testing::ChildRun run(*launcher, TESSARY_SAMPLER_PATH, daemonArguments);
  ASSERT_TRUE(run.child());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run.output(), "") << "no sample before the interval or a signal";
  run.child()->sendSignal(29);
  std::string output = run.waitForOutput(1, 10s);
  ASSERT_EQ(std::count(output.begin(), output.end(), '\0'), 1);
  ASSERT_EQ(output.back(), '\0');
  const std::string document = output.substr(0, output.size() - 1);
  EXPECT_EQ(document.substr(document.find_last_not_of('\n') - 7, 8), "</plist>");

  // The form the daemon reads: elapsed_ns, and a task for this very process.
  const std::optional<energy::PropertyList> list = energy::PropertyList::parse(document);
  ASSERT_TRUE(list);
  const energy::PropertyListValue* elapsed = list->root().find("elapsed_ns");
  ASSERT_TRUE(elapsed && elapsed->kind == energy::PropertyListValue::Kind::integer);
  EXPECT_GT(elapsed->integerValue()->magnitude, 200'000'000u);
  const energy::PropertyListValue* tasks = list->root().find("tasks");
  ASSERT_TRUE(tasks && tasks->kind == energy::PropertyListValue::Kind::array);
  EXPECT_GT(tasks->elements.size(), 3u);
  bool foundSelf = false;
  bool foundChild = false;
  for (const energy::PropertyListValue& task : tasks->elements) {
    const energy::PropertyListValue* pid = task.find("pid");
    ASSERT_TRUE(pid && task.find("name") && task.find("energy_impact_per_s"));
    foundSelf = foundSelf || pid->integerValue()->magnitude == static_cast<std::uint64_t>(::getpid());
    foundChild = foundChild || pid->integerValue()->magnitude == static_cast<std::uint64_t>(run.child()->processIdentifier());
  }
  EXPECT_TRUE(foundSelf);
  EXPECT_TRUE(foundChild);
  EXPECT_TRUE(energy::parseEnergySample(document).has_value());
  // Around those, the other kinds a sampler writes, at both levels, for the daemon to pass over.
  using Kind = energy::PropertyListValue::Kind;
  const energy::PropertyListValue* timestamp = list->root().find("timestamp");
  ASSERT_TRUE(timestamp && timestamp->kind == Kind::date);
  EXPECT_EQ(timestamp->text.size(), std::string_view("2026-12-19T07:43:54Z").size());
  ASSERT_TRUE(list->root().find("sampler") && list->root().find("sampler")->kind == Kind::data);
  ASSERT_TRUE(list->root().find("is_delta") && list->root().find("is_delta")->kind == Kind::boolean);
  ASSERT_TRUE(list->root().find("energy_model") && list->root().find("energy_model")->kind == Kind::dictionary);
  const energy::PropertyListValue& firstTask = tasks->elements.front();
  ASSERT_TRUE(firstTask.find("id") && firstTask.find("id")->kind == Kind::data);
  ASSERT_TRUE(firstTask.find("idle") && firstTask.find("idle")->kind == Kind::boolean);
  const energy::PropertyListValue* split = firstTask.find("split");
  ASSERT_TRUE(split && split->kind == Kind::dictionary && split->find("cpu"));
  EXPECT_EQ(split->find("cpu")->kind, Kind::array);

  run.child()->sendSignal(29);
  output = run.waitForOutput(2, 10s);
  EXPECT_EQ(std::count(output.begin(), output.end(), '\0'), 2);

  run.child()->terminate();
  const std::optional<platform::ChildTermination> how = run.waitForEnd(10s);
  ASSERT_TRUE(how);
  EXPECT_EQ(how->reason, Reason::uncaughtSignal);
  EXPECT_EQ(how->status, 15);
}

TEST(SamplerPieces, XmlTextIsAlwaysWellFormedUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"kworker/0:1", "kworker/0:1"},
      {"a<b>&c", "a&lt;b&gt;&amp;c"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"cut\xe4\xb8", "cut\xef\xbf\xbd\xef\xbf\xbd"},  // a character cut by the 15-byte limit
      {"\xff\x01x\r", "\xef\xbf\xbd\xef\xbf\xbdx\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
  };
  for (const Case& c : cases) {
    std::string out;
    sampler::appendXmlText(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // Whatever the names, the daemon's reader takes the document.
  std::string document;
  sampler::appendSampleDocument(document, {5, 0, 0, false}, {{1, "\xff<odd>&\x01", 1.5, 2, 3}, {2, "", 0, 0, 0}});
  const std::optional<energy::EnergySample> sample = energy::parseEnergySample(document);
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->readings.size(), 1u);
  EXPECT_EQ(sample->readings[0].name, "\xef\xbf\xbd<odd>&\xef\xbf\xbd");
}

TEST(SamplerPieces, ModelWithoutRaplChargesCpuAndWakeups) {
  sampler::ProcessTimes busy;
  busy.pid = 10;
  busy.cpuTicksDelta = 100;  // 1 s of CPU at 100 ticks per second
  busy.timesScheduledDelta = 200;
  sampler::ProcessTimes idle;
  idle.pid = 11;
  const std::vector<sampler::TaskImpact> impacts = sampler::energyImpacts({busy, idle}, 2'000'000'000, 100, std::nullopt);
  ASSERT_EQ(impacts.size(), 2u);
  EXPECT_DOUBLE_EQ(impacts[0].energyImpactPerSecond, 100 * (0.5 + 0.0005 * 100));
  EXPECT_DOUBLE_EQ(impacts[0].cpuMillisecondsPerSecond, 500);
  EXPECT_DOUBLE_EQ(impacts[0].wakeupsPerSecond, 100);
  EXPECT_EQ(impacts[1].energyImpactPerSecond, 0);
}

TEST(SamplerPieces, RaplEnergyIsSharedByCpuTime) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / ("tessary-rapl-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "intel-rapl:0");
  std::filesystem::create_directories(root / "intel-rapl:0:0");  // a subdomain, not counted
  auto write = [&](const std::string& file, const std::string& value) { std::ofstream(root / file) << value; };
  write("intel-rapl:0/max_energy_range_uj", "1000000000");
  write("intel-rapl:0/energy_uj", "999000000");
  write("intel-rapl:0:0/energy_uj", "5");
  sampler::RaplReader rapl(root.string());
  ASSERT_TRUE(rapl.available());
  EXPECT_FALSE(rapl.energyDeltaMicrojoules()) << "the first reading is the baseline";
  write("intel-rapl:0/energy_uj", "3000000");  // wrapped: 1 J + 3 J
  const std::optional<std::uint64_t> delta = rapl.energyDeltaMicrojoules();
  ASSERT_TRUE(delta);
  EXPECT_EQ(*delta, 4'000'000u);

  sampler::ProcessTimes a;
  a.pid = 1;
  a.cpuTicksDelta = 30;
  sampler::ProcessTimes b;
  b.pid = 2;
  b.cpuTicksDelta = 10;
  const std::vector<sampler::TaskImpact> impacts = sampler::energyImpacts({a, b}, 2'000'000'000, 100, delta);
  // 4 J over 2 s is 2 W; a has three quarters of it, in tenths of a watt.
  EXPECT_DOUBLE_EQ(impacts[0].energyImpactPerSecond, 15);
  EXPECT_DOUBLE_EQ(impacts[1].energyImpactPerSecond, 5);
  std::filesystem::remove_all(root);
}

TEST(SamplerPieces, ScannerSeesProcessesComeAndGo) {
  sampler::ProcScanner scanner;
  const auto find = [](const std::vector<sampler::ProcessTimes>& all, pid_t pid) -> const sampler::ProcessTimes* {
    for (const sampler::ProcessTimes& times : all) {
      if (times.pid == pid) return &times;
    }
    return nullptr;
  };
  const pid_t self = ::getpid();
  std::vector<sampler::ProcessTimes> first = scanner.scan();
  ASSERT_TRUE(find(first, self));
  EXPECT_TRUE(find(first, self)->isNew);
  // Burn a little CPU so the delta moves.
  const auto until = std::chrono::steady_clock::now() + 100ms;
  volatile std::uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  const std::vector<sampler::ProcessTimes> second = scanner.scan();
  const sampler::ProcessTimes* again = find(second, self);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->isNew);
  EXPECT_GE(again->cpuTicks, find(first, self)->cpuTicks);
  EXPECT_EQ(again->cpuTicksDelta, again->cpuTicks - find(first, self)->cpuTicks);
  EXPECT_GT(again->timesScheduled, 0u);
}

}  // namespace
}  // namespace tessary
