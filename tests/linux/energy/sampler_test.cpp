// The sampler stand-in as the daemon runs it, and its pieces on fixtures.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

const std::vector<std::string> daemonArguments = {
    "--samplers", "tasks", "--show-process-energy", "-i", "60000", "-f", "plist", "-b", "0"};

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
    foundChild =
        foundChild || pid->integerValue()->magnitude == static_cast<std::uint64_t>(run.child()->processIdentifier());
  }
  EXPECT_TRUE(foundSelf);
  EXPECT_TRUE(foundChild);
  EXPECT_TRUE(energy::parseEnergySample(document).has_value());
  // Beside them only what the figures rest on: no padding, at 100,000 tasks every byte counts.
  using Kind = energy::PropertyListValue::Kind;
  std::vector<std::string> rootKeys(list->root().keys.begin(), list->root().keys.end());
  std::sort(rootKeys.begin(), rootKeys.end());
  EXPECT_EQ(rootKeys, (std::vector<std::string>{"elapsed_ns", "energy_source", "tasks", "timestamp"}))
      << "this machine has no powercap: no package energy, no idle baseline";
  const energy::PropertyListValue* source = list->root().find("energy_source");
  ASSERT_TRUE(source && source->kind == Kind::string);
  EXPECT_EQ(source->text, "proxy: CPU time and wake-ups");
  const energy::PropertyListValue& firstTask = tasks->elements.front();
  std::vector<std::string> taskKeys(firstTask.keys.begin(), firstTask.keys.end());
  EXPECT_EQ(taskKeys,
            (std::vector<std::string>{"pid", "name", "energy_impact_per_s", "cputime_ms_per_s", "wakeups_per_s"}));
  EXPECT_LT(document.size() / tasks->elements.size(), 240u) << "bytes a task";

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
  sampler::IntervalEnergy energy;
  energy.tasks = {{1, "\xff<odd>&\x01", 1.5, 2, 3}, {2, "", 0, 0, 0}};
  sampler::appendSampleDocument(document, {5, 0}, energy);
  const std::optional<energy::EnergySample> sample = energy::parseEnergySample(document);
  ASSERT_TRUE(sample);
  ASSERT_EQ(sample->readings.size(), 1u);
  EXPECT_EQ(sample->readings[0].name, "\xef\xbf\xbd<odd>&\xef\xbf\xbd");
}

// With powercap the document carries the package energy and the baseline, which the daemon
// sums into its counter, and says where its figures come from.
TEST(SamplerPieces, ThePackageEnergyStandsBesideTheTasks) {
  sampler::IntervalEnergy energy;
  energy.source = sampler::EnergySource::powercap;
  energy.packageJoules = 42.5;
  energy.idleWatts = 3.25;
  energy.tasks = {{7, "seven", 120.5, 30, 40}};
  std::string document;
  sampler::appendSampleDocument(document, {5'000'000'000, 0}, energy);
  const std::optional<energy::EnergySample> sample = energy::parseEnergySample(document);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->packageJoules, 42.5);
  ASSERT_EQ(sample->readings.size(), 1u);
  EXPECT_EQ(sample->readings[0].energyImpact, 120.5);
  const std::optional<energy::PropertyList> list = energy::PropertyList::parse(document);
  ASSERT_TRUE(list && list->root().find("energy_source"));
  EXPECT_EQ(list->root().find("energy_source")->text, "powercap");
  EXPECT_EQ(list->root().find("idle_watts")->realValue(), 3.25);
}

}  // namespace
}  // namespace tessary
