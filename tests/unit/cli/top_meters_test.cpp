// The live view's header and drawings: sparklines and graphs, the histories they draw, the
// CPU shares between two readings of /proc/stat, the meters' layout at every width, and the
// detail pane.
#include <gtest/gtest.h>

#include <cmath>

#include "top_detail.h"
#include "top_header.h"
#include "top_history.h"
#include "top_host.h"
#include "top_sparkline.h"

namespace tessary::cli {
namespace {

const double gap = std::numeric_limits<double>::quiet_NaN();

TEST(TopSparkline, HeightsFollowTheScaleAndMissingValuesAreBlank) {
  EXPECT_EQ(sparkline({0, 25, 50, 100, 200}, 5, 100.0, Glyphs::unicode), " \u2582\u2584\u2588\u2588");
  // Anything above 0 shows, however small; fewer values than cells leave blanks on the left.
  EXPECT_EQ(sparkline({0.01}, 3, 100.0, Glyphs::unicode), "  \u2581");
  EXPECT_EQ(sparkline({gap, 100}, 2, 100.0, Glyphs::unicode), " \u2588");
  // More values than cells: the latest ones.
  EXPECT_EQ(sparkline({100, 100, 0}, 2, 100.0, Glyphs::ascii), "# ");
  EXPECT_EQ(sparkline({}, 0, 1.0, Glyphs::unicode), "");
  // Without a top, the scale is a round number above the largest value.
  EXPECT_EQ(sparkline({5, 10}, 2, std::nullopt, Glyphs::unicode), "\u2584\u2588");
}

TEST(TopSparkline, GraphsStackEighthsFromTheBottomRow) {
  const std::vector<std::string> lines = graph({100, 50, 25, 0}, 4, 2, 100.0, Glyphs::unicode);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "\u2588   ");            // only 100 reaches the top row
  EXPECT_EQ(lines[1], "\u2588\u2588\u2584 ");  // 50 fills the bottom row, 25 half of it
  for (const std::string& line : graph({1, 2, 3}, 10, 4, std::nullopt, Glyphs::ascii)) EXPECT_EQ(line.size(), 10u);
}

TEST(TopSparkline, NiceTopsAreRoundNumbersAboveTheLargest) {
  const std::pair<std::vector<double>, double> cases[] = {
      {{0.3}, 1}, {{1.5}, 2}, {{3}, 5}, {{7}, 10}, {{42}, 50}, {{101}, 200}, {{gap, 0.0}, 1}, {{1000}, 1000},
  };
  for (const auto& [values, top] : cases) EXPECT_DOUBLE_EQ(niceTop(values, 1.0), top) << values.front();
  EXPECT_DOUBLE_EQ(niceBytesTop({194.0 * 1024 * 1024}), 200.0 * 1024 * 1024);
  EXPECT_DOUBLE_EQ(niceBytesTop({900}), 1000);
  EXPECT_DOUBLE_EQ(niceBytesTop({}), 0);
}

TEST(TopHistory, SeriesKeepTheLastValuesOldestFirst) {
  Series series(3);
  EXPECT_TRUE(std::isnan(series.last()));
  for (double value : {1, 2, 3, 4, 5}) series.push(value);
  EXPECT_EQ(series.values(), (std::vector<double>{3, 4, 5}));
  EXPECT_EQ(series.last(), 5);
  // Squeezed into fewer cells, each keeps the largest of its run; the first run the remainder.
  EXPECT_EQ(squeeze({1, 9, 2, 3, 4, 5, 6}, 3), (std::vector<double>{9, 4, 6}));
  const std::vector<double> holes = squeeze({gap, gap, 1, gap}, 2);
  EXPECT_TRUE(std::isnan(holes[0]));
  EXPECT_EQ(holes[1], 1);
  EXPECT_EQ(squeeze({1, 2}, 5), (std::vector<double>{1, 2}));
}

ProcessHistories::Reading reading(std::int32_t pid, double cpu) { return {{pid, 100}, {cpu, gap, 1000, 0, gap}}; }

TEST(TopHistory, ProcessSlotsSpanASecondAndGoWithTheProcess) {
  ProcessHistories histories;
  // Two refreshes of half a second share one slot: the time-weighted mean of their rates.
  histories.record(10.5, 0.5, {reading(1, 100)});
  histories.record(11.0, 0.5, {reading(1, 50), reading(2, 10)});
  EXPECT_EQ(histories.of({1, 100}, Measure::cpu), (std::vector<double>{75}));
  // The second process was seen within the slot: it has it too.
  EXPECT_EQ(histories.of({2, 100}, Measure::cpu), (std::vector<double>{10}));
  // Refreshes a second apart: a slot each. A process that appears later has nothing before.
  histories.record(12.0, 1.0, {reading(1, 20), reading(3, 5)});
  const std::vector<double> third = histories.of({3, 100}, Measure::cpu);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_TRUE(std::isnan(third[0]));
  EXPECT_EQ(third[1], 5);
  EXPECT_EQ(histories.of({1, 100}, Measure::footprint), (std::vector<double>{1000, 1000}));
  EXPECT_TRUE(std::isnan(histories.of({1, 100}, Measure::gpu).back()));  // never measured
  // Gone from a refresh: forgotten. Another start with the same pid is another process.
  EXPECT_TRUE(histories.of({2, 100}, Measure::cpu).empty());
  EXPECT_TRUE(histories.of({1, 101}, Measure::cpu).empty());
  // At most a minute of slots.
  for (int second = 13; second < 200; ++second) histories.record(second, 1.0, {reading(1, second)});
  const std::vector<double> kept = histories.of({1, 100}, Measure::cpu);
  ASSERT_EQ(kept.size(), ProcessHistories::slotCount);
  EXPECT_EQ(kept.back(), 199);
  EXPECT_EQ(histories.size(), 1u);
}

system::CpuTimes times(std::uint64_t user, std::uint64_t system, std::uint64_t idle, std::uint64_t guest = 0) {
  system::CpuTimes t;
  t.user = user;
  t.system = system;
  t.idle = idle;
  t.guest = guest;
  return t;
}

TEST(TopHost, CpuSharesBetweenTwoReadings) {
  const std::optional<CpuShare> share = shareBetween(times(100, 50, 1000), times(160, 70, 1020));
  ASSERT_TRUE(share);
  EXPECT_DOUBLE_EQ(share->user, 0.6);
  EXPECT_DOUBLE_EQ(share->system, 0.2);
  EXPECT_DOUBLE_EQ(share->busy(), 0.8);
  // A guest's time is in user too: it counts once, as the hypervisor's share.
  const std::optional<CpuShare> guest = shareBetween(times(0, 0, 0), times(50, 0, 50, 30));
  ASSERT_TRUE(guest);
  EXPECT_NEAR(guest->user, 20.0 / 70, 1e-9);
  EXPECT_NEAR(guest->steal, 30.0 / 70, 1e-9);
  EXPECT_NEAR(guest->busy(), 50.0 / 70, 1e-9);
  // No tick passed, or a counter went back (a CPU taken offline and back): no share.
  EXPECT_FALSE(shareBetween(times(1, 1, 1), times(1, 1, 1)));
  EXPECT_FALSE(shareBetween(times(100, 50, 1000), times(90, 70, 1100)));

  system::CpuStat before, after;
  before.all = times(0, 0, 0);
  after.all = times(10, 0, 10);
  before.cpus = {{0, times(0, 0, 0)}, {1, times(0, 0, 0)}};
  after.cpus = {{0, times(10, 0, 0)}, {2, times(0, 0, 10)}};  // 1 went offline, 2 came
  const CpuUse use = cpuUseBetween(before, after);
  ASSERT_EQ(use.cpus.size(), 1u);
  EXPECT_EQ(use.cpus[0].first, 0u);
  EXPECT_DOUBLE_EQ(use.cpus[0].second.busy(), 1.0);
  EXPECT_EQ(use.online, 2u);
}

HeaderData headerWith(std::size_t cpus, const HostHistory* history) {
  HeaderData data;
  data.clock = "12:00:00";
  data.service = {ServiceState::Kind::answering, "service version 7"};
  data.processes = 300;
  data.shown = 12;
  data.host.uptimeSeconds = 3 * 86400 + 3600;
  data.host.load = system::LoadAverage{2.5, 1.0, 0.5, 2, 500};
  system::MemoryInfo memory;
  memory.total = 8ull << 30;
  memory.free = 1ull << 30;
  memory.available = 4ull << 30;
  memory.cached = 2ull << 30;
  data.host.memory = memory;
  CpuUse use;
  use.all = CpuShare{0, 0.5, 0.25, 0, 0};
  for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) use.cpus.emplace_back(cpu, CpuShare{0, cpu % 2 ? 0.9 : 0.1, 0, 0, 0});
  use.online = cpus;
  data.cpu = use;
  data.celsius = 91;
  data.temperatureNote = "die";
  data.energy = 3.5;
  data.energyNote = "42 s";
  data.history = history;
  return data;
}

std::string joined(const std::vector<StyledLine>& lines) {
  std::string text;
  for (const StyledLine& line : lines) text += line.text() + "\n";
  return text;
}

TEST(TopHeader, EveryMeterFitsTheWidthAndTheLinesItMayTake) {
  HostHistory history;
  for (int i = 0; i < 100; ++i) {
    history.cpu.push(i % 10 / 10.0);
    history.memory.push(0.5);
    history.cpus[0].push(1.0);
  }
  for (std::size_t cpus : {1, 2, 8, 15, 64, 256}) {
    const HeaderData data = headerWith(cpus, &history);
    for (std::size_t width : {30, 40, 79, 80, 120, 200, 300}) {
      for (std::size_t lines : {2, 4, 9, 20}) {
        const std::vector<StyledLine> header = composeHeader(data, width, lines, Look{});
        const std::string at = std::to_string(cpus) + " CPUs at " + std::to_string(width) + "x" + std::to_string(lines);
        EXPECT_LE(header.size(), lines) << at;
        for (const StyledLine& line : header) EXPECT_LE(line.width(), width) << at << ": " << line.text();
        // The service's state is always on the first line.
        EXPECT_NE(header.front().text().find("service version 7"), std::string::npos) << at;
      }
    }
  }
}

TEST(TopHeader, At80x24TheMetersFitAndAtWideTerminalsEachCpuHasItsOwn) {
  HostHistory history;
  const HeaderData data = headerWith(15, &history);
  // 80 columns, nine lines: the CPUs as a strip, then the summary in two columns.
  const std::vector<StyledLine> narrow = composeHeader(data, 80, 9, Look{});
  const std::string text = joined(narrow);
  ASSERT_EQ(narrow.size(), 5u) << text;
  EXPECT_EQ(narrow[1].text().rfind("Cores ", 0), 0u) << text;
  EXPECT_EQ(narrow[1].width(), 6u + 15);  // a cell per CPU
  for (const char* label : {"\nCPU    [", "\nMem    [", "\nSwp    [", " Load   [", " Temp   [", " Energy ["}) {
    EXPECT_NE(text.find(label), std::string::npos) << label << " in\n" << text;
  }
  EXPECT_NE(narrow[0].text().find("300 processes, 12 shown"), std::string::npos) << text;
  EXPECT_NE(text.find("75.0%"), std::string::npos) << text;
  EXPECT_NE(text.find("4.0G/8.0G"), std::string::npos) << text;
  EXPECT_NE(text.find("91.0 C"), std::string::npos) << text;
  EXPECT_NE(text.find("no swap"), std::string::npos) << text;
  EXPECT_NE(joined(composeHeader(data, 120, 9, Look{})).find("up 3 days, 01:00"), std::string::npos);
  // 200 columns: a meter for each CPU, with its number.
  const std::string wide = joined(composeHeader(data, 200, 20, Look{}));
  for (int cpu = 0; cpu < 15; ++cpu) {
    EXPECT_NE(wide.find(std::to_string(cpu) + (cpu < 10 ? "  [" : " [")), std::string::npos) << cpu << "\n" << wide;
  }
  // Colours that mean something: a hot CPU and a high load are marked as such.
  bool hot = false;
  for (const StyledLine& line : narrow) {
    for (const Span& span : line.spans)
      hot = hot || (span.style == Style::hot && span.text.find("91.0") != std::string::npos);
  }
  EXPECT_TRUE(hot);
}

TEST(TopHeader, MonochromeBarsTellTheirPartsApartByCharacter) {
  HostHistory history;
  HeaderData data = headerWith(1, &history);
  data.cpu->all = CpuShare{0.2, 0.2, 0.2, 0.2, 0};
  const auto cpuLine = [&](Look look) {
    for (const StyledLine& line : composeHeader(data, 80, 9, look)) {
      if (line.text().rfind("CPU", 0) == 0) return line.text();
    }
    return std::string();
  };
  const std::string colour = cpuLine(Look{Glyphs::ascii, false});
  const std::string mono = cpuLine(Look{Glyphs::ascii, true});
  ASSERT_NE(colour.find("80.0%"), std::string::npos) << colour;
  EXPECT_EQ(colour.find_first_of("+#~"), std::string::npos) << colour;
  for (char part : {'+', '|', '#', '~'}) EXPECT_NE(mono.find(part), std::string::npos) << part << " in " << mono;
  EXPECT_EQ(mono.size(), colour.size());
}

TEST(TopHeader, TheServicesTroubleIsSaidAndBatchTextHasEveryFigure) {
  HostHistory history;
  HeaderData data = headerWith(4, &history);
  data.service = {ServiceState::Kind::failing, "the service closed the connection at 12:00:01 - reconnecting"};
  const std::vector<StyledLine> header = composeHeader(data, 80, 9, Look{});
  bool said = false;
  for (const Span& span : header.front().spans)
    said = said || (span.style == Style::error && span.text.find("reconnecting") != std::string::npos);
  EXPECT_TRUE(said) << header.front().text();
  // Too narrow for the rest, the trouble still shows.
  EXPECT_NE(composeHeader(data, 70, 9, Look{}).front().text().find("reconnecting"), std::string::npos);
  const std::vector<std::string> text = headerText(data);
  ASSERT_EQ(text.size(), 5u);
  EXPECT_EQ(text[0],
            "tessary top - 12:00:00 - the service closed the connection at 12:00:01 - reconnecting - "
            "300 processes, 12 shown");
  EXPECT_EQ(text[1], "Up 3 days, 01:00 - load average 2.50 1.00 0.50 - 500 tasks, 2 running");
  EXPECT_EQ(text[2], "CPU 75.0% of 4 CPUs: user 50.0, system 25.0, nice 0.0, steal 0.0, iowait 0.0");
  EXPECT_EQ(text[4], "CPU temperature: 91.0 C (die sensor) - energy impact: 3.5 in all, averaged over the last 42 s");
}

TEST(TopDetail, ThePaneFillsItsLinesWithEveryMeasureAndItsGraph) {
  DetailData data;
  data.key = {4242, 7};
  TopRow row;
  row.pid = 4242;
  row.name = "worker";
  row.user = "alice";
  row.cpuPercent = 42.5;
  row.footprint = 3 << 20;
  row.parentPid = 1;
  row.threads = 3;
  row.commandLine = "/usr/bin/worker --jobs 3";
  data.row = row;
  data.parentName = "init";
  data.state = stateText('S');
  data.started = "11:00:00, 1 h 0 min ago";
  for (double cpu : {10.0, 20.0, 40.0, 80.0}) data.history[0].push_back(cpu);
  for (std::size_t width : {40, 80, 200}) {
    for (std::size_t height : {1, 4, 10, 16}) {
      const std::vector<StyledLine> lines = composeDetail(data, width, height, Look{});
      ASSERT_EQ(lines.size(), height) << width << "x" << height;
      for (const StyledLine& line : lines) EXPECT_LE(line.width(), width) << line.text();
    }
  }
  const std::vector<StyledLine> pane = composeDetail(data, 200, 12, Look{});
  EXPECT_EQ(
      pane[0].text(),
      " PID 4242 worker - user alice - parent 1 (init) - 3 threads - S (sleeping) - started 11:00:00, 1 h 0 min ago");
  EXPECT_EQ(pane[1].text().rfind("Command /usr/bin/worker --jobs 3", 0), 0u);
  const std::string all = [&] {
    std::string text;
    for (const StyledLine& line : pane) text += line.text() + "\n";
    return text;
  }();
  for (const char* label : {"CPU% 42.5%", "ENERGY -", "FOOTPRINT 3.0M", "DISK/s -", "GPUms/s -", "max 80.0% in 4s"}) {
    EXPECT_NE(all.find(label), std::string::npos) << label << " in\n" << all;
  }
  EXPECT_NE(all.find("\u2588"), std::string::npos);      // 80 % draws most of a column
  EXPECT_NE(all.find("no figures"), std::string::npos);  // energy, never measured
  DetailData ended;
  ended.key = {99, 1};
  EXPECT_EQ(composeDetail(ended, 80, 3, Look{})[0].text(), " PID 99 has ended - Enter or Escape closes");
}

TEST(TopDetail, SpansAgesAndStates) {
  EXPECT_EQ(spanText(60, 1), "1m");
  EXPECT_EQ(spanText(60, 5), "5m");
  EXPECT_EQ(spanText(18, 1), "18s");
  EXPECT_EQ(spanText(60, 1.5), "90s");
  EXPECT_EQ(spanText(60, 1.01), "1m");  // the jitter of a one-second timer
  EXPECT_EQ(spanText(45, 1.02), "46s");
  EXPECT_EQ(ageText(42), "42 s");
  EXPECT_EQ(ageText(3725), "1 h 2 min");
  EXPECT_EQ(ageText(2 * 86400 + 7200), "2 days 2 h");
  EXPECT_EQ(stateText('D'), "D (waiting for I/O)");
  EXPECT_EQ(stateText('?'), "");
  EXPECT_EQ(uptimeText(3661), "01:01:01");
  EXPECT_EQ(uptimeText(86400 + 60), "1 day, 00:01");
}

}  // namespace
}  // namespace tessary::cli
