// The live view's memory between refreshes: rates from two snapshots bounded by what the
// threads can use, the facts read from procfs once per instance, the tree, the settings kept
// between runs, and how the service's trouble is told.
#include "top_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "top_service.h"
#include "top_settings.h"
#include "top_tree.h"

namespace tessary::cli {
namespace {

class FakeFacts : public ProcessFacts {
 public:
  std::map<std::int32_t, Stat> stats;
  std::map<std::int32_t, std::string> commandLines;
  std::map<std::int32_t, int> statReads;
  int commandReads = 0;
  int ownerReads = 0;

  std::optional<Stat> stat(std::int32_t pid) override {
    ++statReads[pid];
    const auto found = stats.find(pid);
    if (found == stats.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> commandLine(std::int32_t pid) override {
    ++commandReads;
    const auto found = commandLines.find(pid);
    if (found == commandLines.end()) return std::nullopt;
    return found->second;
  }
  Owner owner(std::int32_t pid) override {
    ++ownerReads;
    return {static_cast<std::uint32_t>(pid == 1 ? 0 : 1000), pid == 1 ? "root" : "alice"};
  }
};

constexpr std::uint64_t second = 1'000'000'000;

protocol::ProcessCounters process(std::int32_t pid, std::uint64_t cpuNanoseconds, std::uint64_t start = 500) {
  protocol::ProcessCounters counters;
  counters.id = pid;
  counters.start = start;
  counters.name = "p" + std::to_string(pid);
  counters.cpuNanoseconds = cpuNanoseconds;
  counters.memory = 4096;
  counters.diskBytes = 0;
  return counters;
}

Sample sampleAt(std::uint64_t time, std::vector<protocol::ProcessCounters> processes, std::size_t cpus = 4) {
  Sample sample;
  sample.counters.time = time;
  sample.counters.processes = std::move(processes);
  system::CpuStat stat;
  for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) stat.cpus.push_back({cpu, {}});
  sample.host.cpus = stat;
  sample.clock = "12:00:00";
  sample.wallSeconds = 1'700'000'000;
  sample.host.uptimeSeconds = static_cast<double>(time) / second;
  return sample;
}

const TopRow* rowOf(const TopModel& model, std::int32_t pid) {
  for (const TopRow& row : model.frame().rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

TEST(TopModel, NoProcessShowsMoreCpuThanItsThreadsOrTheMachineCanUse) {
  FakeFacts facts;
  facts.stats[1] = {500, 0, 1, 'R'};   // one thread
  facts.stats[2] = {500, 1, 3, 'R'};   // three
  facts.stats[3] = {500, 1, 64, 'R'};  // more threads than the machine's four CPUs
  TopModel model(facts);
  model.take(sampleAt(10 * second, {process(1, 0), process(2, 0), process(3, 0)}));
  EXPECT_TRUE(model.frame().measuring);
  // 100 Hz ticks read a little apart from the snapshot's time: one busy thread at 101 %.
  model.take(sampleAt(11 * second, {process(1, 1'010'000'000), process(2, 3'030'000'000), process(3, 9 * second)}));
  ASSERT_FALSE(model.frame().measuring);
  EXPECT_DOUBLE_EQ(*rowOf(model, 1)->cpuPercent, 100.0);
  EXPECT_DOUBLE_EQ(*rowOf(model, 2)->cpuPercent, 300.0);
  EXPECT_DOUBLE_EQ(*rowOf(model, 3)->cpuPercent, 400.0);
  // A process whose threads ended within the interval: the larger count of the two reads.
  facts.stats[2].threads = 1;
  model.take(sampleAt(12 * second, {process(1, 2 * second), process(2, 5'500'000'000), process(3, 9 * second)}));
  EXPECT_DOUBLE_EQ(*rowOf(model, 2)->cpuPercent, 247.0);
  EXPECT_EQ(rowOf(model, 2)->threads, 1u);
  // Below 100 % nothing needs the threads: the figure is the rate as it came.
  model.take(sampleAt(13 * second, {process(1, 2'500'000'000), process(2, 5'500'000'000), process(3, 9 * second)}));
  EXPECT_DOUBLE_EQ(*rowOf(model, 1)->cpuPercent, 50.0);
  EXPECT_DOUBLE_EQ(boundedCpu(250, 0, 0), 250);  // nothing known: unbounded
  EXPECT_DOUBLE_EQ(boundedCpu(250, 2, 0), 200);
  EXPECT_DOUBLE_EQ(boundedCpu(250, 0, 1), 100);
}

TEST(TopModel, ProcfsIsReadOncePerInstanceAndOnlyForThatInstance) {
  FakeFacts facts;
  facts.stats[1] = {500, 0, 1, 'S'};
  facts.stats[2] = {999, 1, 1, 'S'};  // the pid belongs to another process by now
  facts.commandLines[1] = std::string("/sbin/init\0splash\0", 18);
  TopModel model(facts);
  for (std::uint64_t t = 1; t <= 5; ++t) model.take(sampleAt(t * second, {process(1, t), process(2, t)}));
  EXPECT_EQ(facts.ownerReads, 2);
  EXPECT_EQ(facts.statReads[1], 1);
  EXPECT_EQ(rowOf(model, 1)->parentPid, 0);
  EXPECT_EQ(rowOf(model, 1)->user, "root");
  EXPECT_FALSE(rowOf(model, 2)->parentPid);  // the stat of another start says nothing of it
  EXPECT_EQ(model.commandOf(*rowOf(model, 1)), "/sbin/init splash");
  EXPECT_EQ(model.commandOf(*rowOf(model, 1)), "/sbin/init splash");
  EXPECT_EQ(facts.commandReads, 1);
  EXPECT_EQ(model.commandOf(*rowOf(model, 2)), "");
  // A parent that is no longer listed: asked again, but not at every refresh.
  facts.stats[3] = {500, 77, 1, 'S'};
  model.take(sampleAt(6 * second, {process(1, 6), process(3, 6)}));
  for (std::uint64_t t = 7; t <= 9; ++t) model.take(sampleAt(t * second, {process(1, t), process(3, t)}));
  EXPECT_EQ(facts.statReads[3], 1);
  facts.stats[3].parentPid = 1;  // reparented to the first process
  for (std::uint64_t t = 10; t <= 13; ++t) model.take(sampleAt(t * second, {process(1, t), process(3, t)}));
  EXPECT_EQ(rowOf(model, 3)->parentPid, 1);
  EXPECT_EQ(facts.statReads[3], 2);
}

TEST(TopModel, CommandLinesAreShownSafely) {
  EXPECT_EQ(visibleCommandLine(std::string("vim\0notes.txt\0", 14), "vim"), "vim notes.txt");
  EXPECT_EQ(visibleCommandLine("", "kworker/0:1"), "[kworker/0:1]");
  EXPECT_EQ(visibleCommandLine(std::string("sh\0-c\0\x1b[2Jx\0", 12), "sh"), "sh -c \\x1B[2Jx");
  EXPECT_EQ(visibleCommandLine("rewritten title\xE2\x80\xAE", "x"), "rewritten title\\u202E");
}

TEST(TopModel, HistoryAndTheHeaderOutliveRefreshesWithoutASample) {
  FakeFacts facts;
  facts.stats[1] = {500, 0, 1, 'R'};
  TopModel model(facts);
  for (std::uint64_t t = 1; t <= 4; ++t) model.take(sampleAt(t * second, {process(1, t * second / 2)}));
  const DetailData before = model.detailOf({1, 500});
  ASSERT_EQ(before.history[0].size(), 3u);
  EXPECT_EQ(before.history[0].back(), 50);
  // The daemon restarts: no sample for a while, then one from the new daemon (the counters
  // are totals since each process started, so the rate spans the gap).
  model.take(sampleAt(10 * second, {process(1, 8 * second)}));
  const DetailData after = model.detailOf({1, 500});
  EXPECT_EQ(after.history[0].size(), 4u);
  EXPECT_DOUBLE_EQ(after.history[0].back(), 100);
  EXPECT_DOUBLE_EQ(*after.row->cpuPercent, 100);
  EXPECT_EQ(after.state, "R (running)");
  EXPECT_EQ(after.started, [] {
    // Started 500 ns after boot; the sample's wall time is 10 s after boot.
    const std::time_t start = 1'700'000'000 - 10;
    std::tm local{};
    localtime_r(&start, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return std::string(text) + ", 9 s ago";
  }());
  EXPECT_EQ(model.hostHistory().temperature.size(), 5u);
  EXPECT_FALSE(model.detailOf({1, 501}).row);  // another instance: ended
}

TEST(TopModel, TheHeaderSumsTheEnergyReportAndSaysWhyFiguresAreMissing) {
  FakeFacts facts;
  TopModel model(facts);
  Sample sample = sampleAt(second, {process(1, 0)});
  sample.energy = protocol::EnergyReport(
      std::vector<protocol::ProcessReading>{
          {1, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.5},
          {7, "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 2.0}},
      42.0);
  sample.hardwareProblem = "timed out after 5000 ms";
  model.take(sample);
  const HeaderData& header = model.frame().header;
  EXPECT_DOUBLE_EQ(*header.energy, 3.5);
  EXPECT_EQ(header.energyNote, "42 s");
  EXPECT_TRUE(header.temperatureFailed);
  EXPECT_EQ(header.temperatureNote, "timed out after 5000 ms");
  sample = sampleAt(2 * second, {process(1, 0)});
  sample.energy = protocol::EnergyReport(std::nullopt, std::nullopt);
  sample.hardware = protocol::HardwareReading(protocol::CPUTemperature(47.5, true));
  model.take(sample);
  EXPECT_FALSE(model.frame().header.energy);
  EXPECT_EQ(model.frame().header.energyNote, "no report yet");
  EXPECT_EQ(model.frame().header.celsius, 47.5);
  EXPECT_EQ(model.frame().header.temperatureNote, "proximity");
}

TopRow treeRow(std::int32_t pid, std::optional<std::int32_t> parent, double cpu) {
  TopRow row;
  row.pid = pid;
  row.start = 1;
  row.parentPid = parent;
  row.cpuPercent = cpu;
  row.name = "p" + std::to_string(pid);
  return row;
}

TEST(TopTree, ChildrenUnderTheirParentInSortOrderAndOrphansAsRoots) {
  const std::vector<TopRow> rows = {treeRow(1, 0, 0), treeRow(2, 1, 1),  treeRow(3, 1, 5), treeRow(4, 3, 2),
                                    treeRow(5, 3, 9), treeRow(6, 99, 4), treeRow(7, 7, 0)};
  const std::vector<TreeLine> tree = buildTree(rows, {Column::cpu, false}, {}, Glyphs::ascii);
  std::vector<std::string> shown;
  for (const TreeLine& line : tree) shown.push_back(line.branches + rows[line.row].name);
  EXPECT_EQ(shown, (std::vector<std::string>{"p6", "p1", "|- p3", "|  |- p5", "|  `- p4", "`- p2", "p7"}));
  EXPECT_EQ(tree[3].depth, 2u);
  const std::vector<TreeLine> unicode = buildTree(rows, {Column::pid, false}, {}, Glyphs::unicode);
  // By pid: p1, p2, p3 (the last child, so no line runs past it), then p3's children.
  EXPECT_EQ(unicode[2].branches, "\u2514\u2500 ");
  EXPECT_EQ(unicode[3].branches, "   \u251c\u2500 ");
  EXPECT_EQ(unicode[1].branches, "\u251c\u2500 ");
  // A folded process keeps its children out and says so.
  const std::vector<TreeLine> folded = buildTree(rows, {Column::cpu, false}, {{3, 1}}, Glyphs::ascii);
  EXPECT_EQ(folded.size(), 5u);
  EXPECT_TRUE(folded[2].collapsed);
  EXPECT_EQ(folded[2].branches, "|- + ");
  // Parents in a loop (which no kernel makes) still show every row once.
  const std::vector<TopRow> loop = {treeRow(10, 11, 0), treeRow(11, 10, 0)};
  EXPECT_EQ(buildTree(loop, {}, {}, Glyphs::ascii).size(), 2u);
  // A chain far deeper than any stack, as a user's fork loop can make: every row, and the
  // branches of the nearest levels only.
  std::vector<TopRow> chain;
  for (std::int32_t pid = 1; pid <= 100'000; ++pid) chain.push_back(treeRow(pid, pid - 1, 0));
  const std::vector<TreeLine> deep = buildTree(chain, {}, {}, Glyphs::ascii);
  ASSERT_EQ(deep.size(), chain.size());
  EXPECT_EQ(deep.back().depth, 99'999u);
  EXPECT_EQ(deep.back().branches, std::string(3 * maximumBranchLevels, ' ') + "`- ");
}

TEST(TopSettings, RoundTripAndWhatTheFileCannotBreak) {
  Settings settings;
  settings.order = {Column::energy, true};
  settings.interval = std::chrono::milliseconds(2500);
  settings.tree = true;
  settings.command = false;
  settings.colour = false;
  settings.mouse = false;
  EXPECT_EQ(parseSettings(formatSettings(settings)), settings);
  EXPECT_EQ(parseSettings(formatSettings(Settings{})), Settings{});
  // Unknown keys, bad values and stray lines are passed over.
  const Settings odd = parseSettings("# note\nsort=rss\ninterval=0\nmouse=maybe\nfuture=1\n\n garbage\ntree = on \r\n");
  Settings expected;
  expected.tree = true;
  EXPECT_EQ(odd, expected);
  EXPECT_EQ(parseSettings("interval=0.5\nsort=mem\n").interval, std::chrono::milliseconds(500));
}

TEST(TopSettings, TheFileLivesUnderXdgConfigHomeAndKeepsWhatTheCommandLineChoseOut) {
  const auto from = [](std::map<std::string, std::string> environment) {
    return settingsPath([environment](const char* name) -> const char* {
      const auto found = environment.find(name);
      return found == environment.end() ? nullptr : found->second.c_str();
    });
  };
  EXPECT_EQ(from({{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}), "/c/tessary/top.conf");
  EXPECT_EQ(from({{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/h"}}), "/h/.config/tessary/top.conf");
  EXPECT_EQ(from({{"HOME", "/h"}}), "/h/.config/tessary/top.conf");
  EXPECT_FALSE(from({}));

  Settings loaded;
  loaded.interval = std::chrono::milliseconds(2000);
  Settings started = loaded;
  started.interval = std::chrono::milliseconds(500);  // -d 0.5 on the command line
  Settings now = started;
  now.tree = true;  // t while it ran
  const Settings saved = settingsToSave(loaded, started, now);
  EXPECT_EQ(saved.interval, std::chrono::milliseconds(2000));
  EXPECT_TRUE(saved.tree);

  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("tessary-settings-" + std::to_string(::getpid()));
  const std::string path = (directory / "tessary" / "top.conf").string();
  EXPECT_EQ(loadSettings(path).value(), Settings{});  // no file yet: the defaults
  // A run that ended while it wrote left a partial file; a link in its place is not followed.
  std::filesystem::create_directories(directory / "tessary");
  const std::filesystem::path elsewhere = directory / "elsewhere";
  { std::ofstream(elsewhere) << "untouched"; }
  std::filesystem::create_symlink(elsewhere, path + ".new");
  ASSERT_TRUE(saveSettings(path, saved).ok());
  EXPECT_EQ(loadSettings(path).value(), saved);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  std::ifstream left(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(left), {}), "untouched");
  // The user's alone: its folders 0700, the file 0600, whatever the umask.
  const mode_t umask = ::umask(0);
  const std::string fresh = (directory / "made" / "tessary" / "top.conf").string();
  const bool made = saveSettings(fresh, saved).ok();
  ::umask(umask);
  ASSERT_TRUE(made);
  const auto mode = [](const std::filesystem::path& p) {
    return std::filesystem::status(p).permissions() & std::filesystem::perms::all;
  };
  EXPECT_EQ(mode(directory / "made"), std::filesystem::perms::owner_all);
  EXPECT_EQ(mode(directory / "made" / "tessary"), std::filesystem::perms::owner_all);
  EXPECT_EQ(mode(fresh), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(directory);
}

TEST(TopService, TheTitleSaysWhatTheServiceIsDoing) {
  ServiceTracker tracker(7);
  EXPECT_EQ(tracker.state(0, std::nullopt, 1).kind, ServiceState::Kind::measuring);
  tracker.answered(7, false, 1, "12:00:01");
  EXPECT_EQ(tracker.state(1, std::nullopt, 1).text, "service version 7");
  EXPECT_EQ(tracker.state(1, 1.5, 1).kind, ServiceState::Kind::answering);  // a slow refresh is no news
  const ServiceState waiting = tracker.state(5, 4.2, 1);
  EXPECT_EQ(waiting.kind, ServiceState::Kind::notice);
  EXPECT_EQ(waiting.text, "waiting 4 s for the service");
  tracker.failed(client::Error(client::ClientError::connectionLost, "the service closed the connection"), 6,
                 "12:00:06");
  tracker.failed(client::Error(client::ClientError::noService, "no service at /run/x (no socket there)"), 7,
                 "12:00:07");
  tracker.failed(client::Error(client::ClientError::noService, "no service at /run/x (no socket there)"), 8,
                 "12:00:08");
  const ServiceState failing = tracker.state(8, std::nullopt, 1);
  EXPECT_EQ(failing.kind, ServiceState::Kind::failing);
  EXPECT_EQ(failing.text, "no service at /run/x (no socket there) at 12:00:07 - reconnecting (2 tries)");
  tracker.answered(7, true, 9, "12:00:09");
  EXPECT_EQ(tracker.state(10, std::nullopt, 1).text, "reconnected at 12:00:09 - service version 7");
  EXPECT_EQ(tracker.state(9 + reconnectionNoticeSeconds, std::nullopt, 1).text, "service version 7");
  tracker.failed(client::Error(client::ClientError::timedOut, "timed out after 5000 ms"), 30, "12:00:30");
  EXPECT_EQ(tracker.state(30, std::nullopt, 1).text, "timed out after 5000 ms at 12:00:30 - asking again");
}

}  // namespace
}  // namespace tessary::cli
