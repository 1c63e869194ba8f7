// The live view's table without a terminal: the join with the energy report, sorting,
// filtering, layout into a width, and the batch text.
#include <gtest/gtest.h>

#include "cli_output.h"
#include "top_options.h"
#include "top_screen_text.h"
#include "top_table.h"

namespace tessary::cli {
namespace {

TopRow row(std::int32_t pid, std::string name, std::optional<double> cpu, std::optional<std::uint64_t> footprint,
           std::optional<double> energy = std::nullopt, std::string user = "root") {
  TopRow r;
  r.pid = pid;
  r.uid = user == "root" ? 0u : 1000u;
  r.user = std::move(user);
  r.name = std::move(name);
  r.cpuPercent = cpu;
  r.footprint = footprint;
  r.energyImpact = energy;
  return r;
}

std::vector<std::int32_t> pidsOf(const std::vector<TopRow>& rows) {
  std::vector<std::int32_t> pids;
  for (const TopRow& r : rows) pids.push_back(r.pid);
  return pids;
}

TEST(TopJoin, EnergyComesFromTheReadingWithTheSamePid) {
  client::ProcessRate a, b, c;
  a.id = 30, a.name = "a", a.cpuPercent = 1.0;
  b.id = 10, b.name = "b";
  c.id = 20, c.name = "c";
  const protocol::EnergyReport report({{{10, "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4.5},
                              {99, "gone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9.0},
                              {30, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.25}}},
                            42.0);
  const auto owner = [](std::int32_t pid) { return Owner{pid == 10 ? std::optional<std::uint32_t>(0) : std::nullopt, pid == 10 ? "root" : "?"}; };
  const std::vector<TopRow> rows = joinRows({a, b, c}, report, owner);
  ASSERT_EQ(pidsOf(rows), (std::vector<std::int32_t>{30, 10, 20}));  // the rates' order
  EXPECT_EQ(rows[0].energyImpact, 0.25);
  EXPECT_EQ(rows[1].energyImpact, 4.5);
  EXPECT_EQ(rows[1].user, "root");
  EXPECT_FALSE(rows[2].energyImpact);  // not in the report
  EXPECT_EQ(rows[0].cpuPercent, 1.0);
  // No report yet: no energy figure anywhere.
  for (const TopRow& r : joinRows({a, b}, protocol::EnergyReport(std::nullopt, std::nullopt), owner)) EXPECT_FALSE(r.energyImpact);
}

TEST(TopJoin, ANameCanNeitherMoveTheTerminalNorPassForAnother) {
  client::ProcessRate a;
  a.id = 1, a.name = "\x1B[2J\x1B[Hsshd\xE2\x80\xAE";
  const auto owner = [](std::int32_t) { return Owner{0u, "root"}; };
  const std::vector<TopRow> rows = joinRows({a}, std::nullopt, owner);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "\\x1B[2J\\x1B[Hsshd\\u202E");
}

TEST(CountersTable, ANameCanNeitherMoveTheTerminalNorPassForAnother) {
  Row row;
  row.rate.id = 7, row.rate.name = "\xE2\x80\xAE" "dhss\xE2\x81\xA6" "x", row.rate.cpuPercent = 1.0;
  row.user = "nobody";
  const std::string table = formatTable({row}, 0);
  EXPECT_EQ(table.find("\xE2\x80\xAE"), std::string::npos) << table;
  EXPECT_EQ(table.find("\xE2\x81\xA6"), std::string::npos) << table;
  EXPECT_NE(table.find("\\u202Edhss\\u2066x"), std::string::npos) << table;
}

TEST(TopSort, EachKeyInBothDirectionsWithAbsentFiguresLast) {
  const std::vector<TopRow> rows = {row(5, "bash", 10.0, 300, 1.0), row(2, "Zsh", std::nullopt, 100, 3.0),
                                    row(9, "awk", 50.0, std::nullopt), row(7, "cron", 10.0, 200, 2.0)};
  struct Case {
    Column key;
    bool reversed;
    std::vector<std::int32_t> pids;
  };
  const std::vector<Case> cases = {
      {Column::cpu, false, {9, 5, 7, 2}},  // a tie (5, 7) keeps pid order; absent last
      {Column::cpu, true, {5, 7, 9, 2}},   // reversed: still absent last
      {Column::footprint, false, {5, 7, 2, 9}},
      {Column::footprint, true, {2, 7, 5, 9}},
      {Column::energy, false, {2, 7, 5, 9}},
      {Column::pid, false, {2, 5, 7, 9}},
      {Column::pid, true, {9, 7, 5, 2}},
      {Column::name, false, {2, 9, 5, 7}},  // byte order: capitals first
  };
  for (const Case& c : cases) {
    std::vector<TopRow> sorted = rows;
    sortRows(sorted, {c.key, c.reversed});
    EXPECT_EQ(pidsOf(sorted), c.pids) << columnLabel(c.key) << (c.reversed ? " reversed" : "");
  }
}

TEST(TopFilter, ByUserNameOrUidByPartOfTheNameAndByPid) {
  const TopRow sshd = row(100, "sshd", 1.0, 1, std::nullopt, "root");
  const TopRow editor = row(200, "SSH-agent", 1.0, 1, std::nullopt, "alice");
  struct Case {
    Filter filter;
    bool sshd, editor;
  };
  const std::vector<Case> cases = {
      {{}, true, true},
      {{"root", "", {}}, true, false},
      {{"0", "", {}}, true, false},  // a uid
      {{"alice", "", {}}, false, true},
      {{"", "ssh", {}}, true, true},  // any case
      {{"", "agent", {}}, false, true},
      {{"", "", {200, 300}}, false, true},
      {{"root", "agent", {}}, false, false},  // both must hold
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(sshd, c.filter), c.sshd) << c.filter.user << "/" << c.filter.name;
    EXPECT_EQ(matches(editor, c.filter), c.editor) << c.filter.user << "/" << c.filter.name;
  }
}

TEST(TopText, FitsCutsWithAMarkAndNeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string fitted;
  };
  const std::vector<Case> cases = {
      {"bash", 8, "bash"},
      {"bash", 4, "bash"},
      {"kworker/0:1-events", 8, "kworker+"},
      {"caf\xc3\xa9-bar", 5, "caf\xc3\xa9+"},              // é is one column of two bytes
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4, "\xe6\x97\xa5 +"},  // wide characters take two
      {"tab\there", 20, "tab?here"},                        // no terminal control gets through
      {"bad\xff", 10, "bad?"},                              // not UTF-8
      {"x", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitText(c.text, c.width), c.fitted) << c.text;
    EXPECT_LE(displayWidth(fitText(c.text, c.width)), c.width) << c.text;
  }
  EXPECT_EQ(asciiOnly("caf\xc3\xa9 \xe6\x97\xa5"), "caf? ??");
}

TEST(TopLayout, EveryLineFitsItsWidthAndNarrowTerminalsDropColumns) {
  const TopRow wide = row(4194304, std::string(300, 'n'), 1234.5, 123456789012ull, 99999.9, "a-very-long-user-name");
  Measurements measurements;
  measurements.clock = "12:00:00";
  measurements.serviceVersion = 7;
  measurements.temperature = "54.2 C (die sensor)";
  measurements.energy = "averaged over the last 60 s";
  measurements.rows = {wide};
  for (std::size_t width : {20, 40, 60, 79, 80, 132, 300}) {
    const ScreenText screen = composeScreen(measurements, {}, width, 18, "status");
    for (const std::string& line : screen.lines) EXPECT_LE(displayWidth(line), width) << width << ": " << line;
  }
  const auto columnsAt = [](std::size_t width) {
    std::vector<Column> columns;
    for (const ColumnSlot& slot : layoutColumns(width)) columns.push_back(slot.column);
    return columns;
  };
  const std::vector<Column> all = {Column::pid,       Column::user, Column::cpu, Column::energy,
                                   Column::footprint, Column::disk, Column::gpu, Column::name};
  EXPECT_EQ(columnsAt(80), all);
  EXPECT_EQ(columnsAt(60), (std::vector<Column>{Column::pid, Column::user, Column::cpu, Column::energy,
                                                Column::footprint, Column::disk, Column::name}));
  EXPECT_EQ(columnsAt(55), (std::vector<Column>{Column::pid, Column::user, Column::cpu, Column::energy,
                                                Column::footprint, Column::name}));
  EXPECT_EQ(columnsAt(30), (std::vector<Column>{Column::pid, Column::cpu, Column::name}));
  // At 80 columns the name gets what the figures leave; without a width it is never cut.
  const std::vector<ColumnSlot> at80 = layoutColumns(80);
  EXPECT_EQ(at80.back().offset + at80.back().width, 80u);
  EXPECT_GE(at80.back().width, 16u);
  const std::string unlimited = rowLine(wide, layoutColumns(std::nullopt));
  EXPECT_EQ(unlimited.substr(unlimited.size() - 301), " " + wide.name);
  EXPECT_NE(unlimited.find("a-very-+"), std::string::npos);  // other cells are still cut
}

TEST(TopLayout, TheHeaderMarksTheSortColumnAndItsDirection) {
  const std::vector<ColumnSlot> layout = layoutColumns(80);
  EXPECT_EQ(headerLine(layout, {Column::cpu, false}),
            "    PID USER      CPU%v  ENERGY  FOOTPRINT   DISK/s  GPUms/s NAME");
  EXPECT_NE(headerLine(layout, {Column::cpu, true}).find("CPU%^"), std::string::npos);
  EXPECT_NE(headerLine(layout, {Column::footprint, false}).find("FOOTPRINTv"), std::string::npos);
  EXPECT_NE(headerLine(layout, {Column::pid, false}).find("PID^"), std::string::npos);
  EXPECT_NE(headerLine(layout, {Column::name, true}).find("NAMEv"), std::string::npos);
  // Figures are right-aligned in their column, names left-aligned after the last.
  const std::string line = rowLine(row(42, "sshd", 12.5, 2048, 0.5), layout);
  EXPECT_EQ(line, "     42 root       12.5     0.5       2.0K        -        - sshd");
}

TEST(TopBatch, PlainTextFramesWithTheHeaderAndOnlyMatchingRowsInOrder) {
  Measurements measurements;
  measurements.clock = "12:00:00";
  measurements.serviceVersion = 7;
  measurements.temperature = "not available";
  measurements.energy = "no report yet (the sampler is starting)";
  measurements.rows = {row(1, "init", 0.5, 4096), row(2, "sshd", 3.0, 8192, 1.5), row(3, "ssh-agent", 1.0, 1024)};
  ViewState view;
  view.filter.name = "ssh";
  const std::string text = batchFrame(measurements, view, std::nullopt);
  EXPECT_EQ(text,
            "tessary top - 12:00:00 - service version 7 - 3 processes, 2 shown\n"
            "CPU temperature: not available - energy impact: no report yet (the sampler is starting)\n"
            "Shown total: CPU 4.0%, energy 1.5, footprint 9.0K, disk 0B/s, GPU 0.0 ms/s\n"
            "Sorted by CPU% (highest first); name contains \"ssh\"\n"
            "    PID USER      CPU%v  ENERGY  FOOTPRINT   DISK/s  GPUms/s NAME\n"
            "      2 root        3.0     1.5       8.0K        -        - sshd\n"
            "      3 root        1.0       -       1.0K        -        - ssh-agent\n");
}

TEST(TopOptionsParse, FlagsLikeTopsAndClearUsageErrors) {
  const auto parsed = parseTopOptions({"-b", "-d", "0.5", "-n", "3", "-o", "mem", "-u", "root", "-p", "1,22", "-w", "100"});
  ASSERT_TRUE(parsed) << parsed.error().description;
  const TopOptions& options = parsed.value();
  EXPECT_TRUE(options.batch);
  EXPECT_EQ(options.interval, std::chrono::milliseconds(500));
  EXPECT_EQ(options.frames, 3);
  EXPECT_EQ(options.view.order.key, Column::footprint);
  EXPECT_EQ(options.view.filter.user, "root");
  EXPECT_EQ(options.view.filter.pids, (std::vector<std::int32_t>{1, 22}));
  EXPECT_EQ(options.width, 100u);
  const std::vector<std::vector<std::string>> bad = {
      {"-d"}, {"-d", "0"}, {"-d", "x"}, {"-d", "nan"}, {"-n", "0"}, {"-n", "2x"}, {"-o", "rss"},
      {"-p", "1,,2"}, {"-p", "-5"}, {"-u", ""}, {"-w", "10"}, {"--bogus"}, {"extra"}};
  for (const auto& arguments : bad) {
    EXPECT_FALSE(parseTopOptions(arguments)) << arguments[0];
  }
}

}  // namespace
}  // namespace tessary::cli
