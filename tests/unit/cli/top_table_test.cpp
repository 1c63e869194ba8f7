// The live view's table without a terminal: the join with the energy report, sorting,
// filtering, layout into a width, the whole screen at each size, and the batch text.
#include "top_table.h"

#include <gtest/gtest.h>

#include "cli_output.h"
#include "top_options.h"
#include "top_screen.h"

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
  const protocol::EnergyReport report(
      {{{10, "b", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4.5},
        {99, "gone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9.0},
        {30, "a", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.25}}},
      42.0);
  const auto owner = [](std::int32_t pid) {
    return Owner{pid == 10 ? std::optional<std::uint32_t>(0) : std::nullopt, pid == 10 ? "root" : "?"};
  };
  const std::vector<TopRow> rows = joinRows({a, b, c}, report, owner);
  ASSERT_EQ(pidsOf(rows), (std::vector<std::int32_t>{30, 10, 20}));  // the rates' order
  EXPECT_EQ(rows[0].energyImpact, 0.25);
  EXPECT_EQ(rows[1].energyImpact, 4.5);
  EXPECT_EQ(rows[1].user, "root");
  EXPECT_FALSE(rows[2].energyImpact);  // not in the report
  EXPECT_EQ(rows[0].cpuPercent, 1.0);
  // No report yet: no energy figure anywhere.
  for (const TopRow& r : joinRows({a, b}, protocol::EnergyReport(std::nullopt, std::nullopt), owner))
    EXPECT_FALSE(r.energyImpact);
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
  row.rate.id = 7,
  row.rate.name =
      "\xE2\x80\xAE"
      "dhss\xE2\x81\xA6"
      "x",
  row.rate.cpuPercent = 1.0;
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
      {Column::footprint, false, {5, 7, 2, 9}}, {Column::footprint, true, {2, 7, 5, 9}},
      {Column::energy, false, {2, 7, 5, 9}},    {Column::pid, false, {2, 5, 7, 9}},
      {Column::pid, true, {9, 7, 5, 2}},        {Column::name, false, {2, 9, 5, 7}},  // byte order: capitals first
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
      {"caf\xc3\xa9-bar", 5, "caf\xc3\xa9+"},                         // é is one column of two bytes
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 4, "\xe6\x97\xa5 +"},  // wide characters take two
      {"tab\there", 20, "tab?here"},                                  // no terminal control gets through
      {"bad\xff", 10, "bad?"},                                        // not UTF-8
      {"x", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitText(c.text, c.width), c.fitted) << c.text;
    EXPECT_LE(displayWidth(fitText(c.text, c.width)), c.width) << c.text;
  }
  EXPECT_EQ(asciiOnly("caf\xc3\xa9 \xe6\x97\xa5"), "caf? ??");
}

// A frame as the model makes it: a header with every meter's figures and the rows.
Frame frameOf(std::vector<TopRow> rows, std::size_t cpus = 16) {
  Frame frame;
  frame.rows = std::move(rows);
  HeaderData& header = frame.header;
  header.clock = "12:00:00";
  header.service = {ServiceState::Kind::answering, "service version 7"};
  header.processes = frame.rows.size();
  header.shown = frame.rows.size();
  header.host.uptimeSeconds = 93784;
  header.host.load = system::LoadAverage{1.5, 1.0, 0.5, 3, 400};
  system::MemoryInfo memory;
  memory.total = 16ull << 30;
  memory.free = 4ull << 30;
  memory.available = 10ull << 30;
  memory.cached = 5ull << 30;
  memory.swapTotal = 2ull << 30;
  memory.swapFree = 1ull << 30;
  header.host.memory = memory;
  CpuUse use;
  use.all = CpuShare{0.01, 0.3, 0.1, 0, 0.02};
  for (std::uint32_t cpu = 0; cpu < cpus; ++cpu) use.cpus.emplace_back(cpu, CpuShare{0, 0.05 * cpu, 0.01, 0, 0});
  use.online = cpus;
  header.cpu = use;
  header.celsius = 54.25;
  header.temperatureNote = "die";
  header.energy = 12.5;
  header.energyNote = "42 s";
  return frame;
}

TEST(TopLayout, EveryLineFitsItsWidthAtEverySizeAndTheScreenFillsItsHeight) {
  TopRow wide = row(4194304, std::string(300, 'n'), 1234.5, 123456789012ull, 99999.9, "a-very-long-user-name");
  wide.commandLine = std::string(500, 'c');
  std::vector<TopRow> rows;
  for (int i = 0; i < 100; ++i) {
    TopRow next = wide;
    next.pid = i + 1;
    next.parentPid = i;  // a chain: the tree is 100 levels deep
    rows.push_back(next);
  }
  const Frame frame = frameOf(rows, 64);
  const std::pair<std::size_t, std::size_t> sizes[] = {{20, 6},  {40, 10},  {60, 15},  {79, 24},
                                                       {80, 24}, {132, 40}, {200, 50}, {300, 80}};
  for (bool tree : {false, true}) {
    for (bool detail : {false, true}) {
      for (const auto& [width, height] : sizes) {
        ViewState view;
        view.tree = tree;
        view.command = true;
        ScreenRequest request;
        request.width = width;
        request.height = height;
        request.detail = detail;
        request.status = plainLine(std::string(400, 's'));
        Selection selection;
        const ScreenHooks hooks{[](const TopRow& r) { return r.commandLine; },
                                [&](const ProcessKey& key) {
                                  DetailData data;
                                  data.key = key;
                                  data.row = frame.rows.front();
                                  return data;
                                }};
        const Screen screen =
            composeScreen(frame, arrange(frame.rows, view, {}, Glyphs::unicode), view, request, selection, hooks);
        const std::string size =
            std::to_string(width) + "x" + std::to_string(height) + (tree ? " tree" : "") + (detail ? " detail" : "");
        EXPECT_EQ(screen.lines.size(), height) << size;
        for (const StyledLine& line : screen.lines) EXPECT_LE(line.width(), width) << size << ": " << line.text();
        // Rows show from the first row line on, as many as the table has room for.
        EXPECT_LE(screen.firstRow + screen.rowsShown, height - 1) << size;
        EXPECT_EQ(screen.rowsShown, std::min<std::size_t>(screen.tableRoom, rows.size())) << size;
      }
    }
  }
}

TEST(TopLayout, WideTerminalsGetTheHistoryAndTheCommandLine) {
  const auto columnsAt = [](std::size_t width, TableShape shape) {
    std::vector<Column> columns;
    for (const ColumnSlot& slot : layoutColumns(width, shape)) columns.push_back(slot.column);
    return columns;
  };
  const TableShape both{true, true, false};
  const std::vector<Column> figures = {Column::pid,       Column::user, Column::cpu, Column::energy,
                                       Column::footprint, Column::disk, Column::gpu};
  auto with = [&](std::vector<Column> more) {
    std::vector<Column> all = figures;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  EXPECT_EQ(columnsAt(80, both), with({Column::name}));
  EXPECT_EQ(columnsAt(100, both), with({Column::history, Column::name}));
  EXPECT_EQ(columnsAt(120, both), with({Column::history, Column::name, Column::command}));
  EXPECT_EQ(columnsAt(200, TableShape{}), with({Column::name}));
  // The command line takes the rest of a wide line, and a long one is cut at the edge.
  const std::vector<ColumnSlot> at200 = layoutColumns(200, both);
  EXPECT_EQ(at200.back().offset + at200.back().width, 200u);
  TopRow r = row(7, "bash", 1.0, 1024);
  r.commandLine = "/bin/bash --login " + std::string(300, 'x');
  const std::string line = rowLine(r, at200, {"", "abc"});
  EXPECT_EQ(displayWidth(line), 200u);
  EXPECT_NE(line.find(" bash "), std::string::npos);
  EXPECT_NE(line.find("/bin/bash --login x"), std::string::npos);
  EXPECT_EQ(line.back(), '+');
  // Batch mode, with no width, never cuts the command line.
  r.commandLine = "/bin/bash " + std::string(3000, 'y');
  const std::string unlimited = rowLine(r, layoutColumns(std::nullopt, TableShape{false, true, false}));
  EXPECT_NE(unlimited.find(r.commandLine), std::string::npos);
}

TEST(TopLayout, NarrowTerminalsDropColumns) {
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
  const TopRow wide = row(4194304, std::string(300, 'n'), 1234.5, 123456789012ull, 99999.9, "a-very-long-user-name");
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
  Frame frame = frameOf({row(1, "init", 0.5, 4096), row(2, "sshd", 3.0, 8192, 1.5), row(3, "ssh-agent", 1.0, 1024)}, 2);
  frame.header.shown = 2;
  frame.header.celsius.reset();
  frame.header.temperatureNote = "not available";
  frame.header.energy.reset();
  frame.header.energyNote = "no report yet";
  ViewState view;
  view.filter.name = "ssh";
  const std::string text = batchFrame(frame, view, std::nullopt);
  EXPECT_EQ(text,
            "tessary top - 12:00:00 - service version 7 - 3 processes, 2 shown\n"
            "Up 1 day, 02:03 - load average 1.50 1.00 0.50 - 400 tasks, 3 running\n"
            "CPU 41.0% of 2 CPUs: user 30.0, system 10.0, nice 1.0, steal 0.0, iowait 2.0\n"
            "Memory 6.0G used, 5.0G cache, of 16G - swap 1.0G used of 2.0G\n"
            "CPU temperature: not available - energy impact: no report yet\n"
            "Shown total: CPU 4.0%, energy 1.5, footprint 9.0K, disk 0B/s, GPU 0.0 ms/s\n"
            "Sorted by CPU% (highest first); name contains \"ssh\"\n"
            "    PID USER      CPU%v  ENERGY  FOOTPRINT   DISK/s  GPUms/s NAME\n"
            "      2 root        3.0     1.5       8.0K        -        - sshd\n"
            "      3 root        1.0       -       1.0K        -        - ssh-agent\n");
  // Nothing matches: the frame says why instead of showing an empty table.
  view.filter.name = "nomatch";
  EXPECT_NE(batchFrame(frame, view, std::nullopt).find("No process matches: name contains \"nomatch\""),
            std::string::npos);
}

TEST(TopBatch, TheTreeIndentsChildrenUnderTheirParentInAscii) {
  TopRow init = row(1, "init", 0.0, 1), shell = row(10, "bash", 2.0, 1), editor = row(20, "vim", 5.0, 1),
         other = row(30, "cron", 1.0, 1);
  shell.parentPid = 1;
  editor.parentPid = 10;
  other.parentPid = 1;
  ViewState view;
  view.tree = true;
  const std::string text = batchFrame(frameOf({editor, other, init, shell}, 1), view, std::nullopt);
  const std::string table = text.substr(text.find("    PID"));
  EXPECT_EQ(table,
            "    PID USER      CPU%v  ENERGY  FOOTPRINT   DISK/s  GPUms/s NAME\n"
            "      1 root        0.0       -         1B        -        - init\n"
            "     10 root        2.0       -         1B        -        - |- bash\n"
            "     20 root        5.0       -         1B        -        - |  `- vim\n"
            "     30 root        1.0       -         1B        -        - `- cron\n");
}

TEST(TopOptionsParse, FlagsLikeTopsAndClearUsageErrors) {
  const auto known = [](const std::string& user) { return user == "root" || user == "alice"; };
  const auto parsed =
      parseTopOptions({"-b", "-d", "0.5", "-n", "3", "-o", "mem", "-u", "root", "-p", "1,22", "-w", "100"}, known);
  ASSERT_TRUE(parsed) << parsed.error().description;
  const TopOptions& options = parsed.value();
  EXPECT_TRUE(options.batch);
  EXPECT_EQ(options.interval, std::chrono::milliseconds(500));
  EXPECT_TRUE(options.intervalGiven);
  EXPECT_EQ(options.frames, 3);
  EXPECT_EQ(options.view.order.key, Column::footprint);
  EXPECT_TRUE(options.sortGiven);
  EXPECT_EQ(options.view.filter.user, "root");
  EXPECT_EQ(options.view.filter.pids, (std::vector<std::int32_t>{1, 22}));
  EXPECT_EQ(options.width, 100u);
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"-d"}, "-d needs a value"},
      {{"-d", "0"}, "-d takes seconds from 0.1 to 86400"},
      {{"-d", "x"}, "-d takes seconds from 0.1 to 86400"},
      {{"-d", "nan"}, "-d takes seconds from 0.1 to 86400"},
      {{"-n", "0"}, "-n takes a count of at least 1"},
      {{"-n2x"}, "-n takes a count of at least 1"},
      {{"-o", "rss"}, "-o takes one of cpu, mem, disk, gpu, energy, pid, name"},
      {{"-p", "1,,2"}, "-p takes process ids separated by commas"},
      {{"-p", "-5"}, "-p takes process ids separated by commas"},
      {{"-u", ""}, "-u takes a user name or uid"},
      {{"-u", "nosuchuser"}, "no user named nosuchuser"},
      {{"-w", "10"}, "-w takes a width from 40 to 4096 columns"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"-bx"}, "unknown option -x"},
      {{"extra"}, "unknown option extra"}};
  for (const auto& [arguments, message] : bad) {
    const auto refused = parseTopOptions(arguments, known);
    ASSERT_FALSE(refused) << arguments[0];
    EXPECT_EQ(refused.error().description, message);
  }
}

TEST(TopOptionsParse, PackedLettersAndGluedValuesAsProcpsTakesThem) {
  const auto known = [](const std::string&) { return false; };
  struct Case {
    std::vector<std::string> arguments;
    bool batch;
    std::optional<long> frames;
    long milliseconds;
  };
  const Case cases[] = {
      {{"-bn1"}, true, 1, 1000},
      {{"-n1"}, false, 1, 1000},
      {{"-d0.5"}, false, std::nullopt, 500},
      {{"-bd", "2", "-n", "4"}, true, 4, 2000},
      {{"-b", "-n", "1", "-d.25"}, true, 1, 250},
  };
  for (const Case& c : cases) {
    const auto parsed = parseTopOptions(c.arguments, known);
    ASSERT_TRUE(parsed) << c.arguments[0] << ": " << parsed.error().description;
    EXPECT_EQ(parsed.value().batch, c.batch) << c.arguments[0];
    EXPECT_EQ(parsed.value().frames, c.frames) << c.arguments[0];
    EXPECT_EQ(parsed.value().interval.count(), c.milliseconds) << c.arguments[0];
  }
  const auto flags = parseTopOptions({"-ct", "-u1000", "-o-cpu"}, known);
  ASSERT_TRUE(flags) << flags.error().description;
  EXPECT_TRUE(flags.value().view.command);
  EXPECT_TRUE(flags.value().view.tree);
  EXPECT_EQ(flags.value().view.filter.user, "1000");                    // a uid needs no account
  EXPECT_EQ(flags.value().view.order, (SortOrder{Column::cpu, true}));  // "-" lowest first
  ASSERT_TRUE(parseTopOptions({"-o+pid"}, known));
  EXPECT_EQ(parseTopOptions({"-o+pid"}, known).value().view.order, (SortOrder{Column::pid, true}));
  // The passwd database's own answer, for an account every system has.
  EXPECT_TRUE(accountExists("root"));
  EXPECT_FALSE(accountExists("no-such-account-tessary"));
}

}  // namespace
}  // namespace tessary::cli
