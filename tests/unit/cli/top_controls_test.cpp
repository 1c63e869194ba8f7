// The live view's keys and mouse: sorting, the prompts and what they refuse, moving the
// selection, the search, the tree and the detail pane, and clicks on the screen drawn.
#include "top_controls.h"

#include <gtest/gtest.h>

namespace tessary::cli {
namespace {

void type(Controls& controls, const std::string& keys) {
  for (char key : keys) controls.press(static_cast<unsigned char>(key));
}

bool knownUser(const std::string& user) { return user == "root" || user == "alice"; }

Controls fresh() { return Controls({}, Settings{}, knownUser); }

TopRow row(std::int32_t pid, std::string name, double cpu, std::string command = "") {
  TopRow r;
  r.pid = pid;
  r.start = 1000 + static_cast<std::uint64_t>(pid);
  r.uid = 0;
  r.user = "root";
  r.name = std::move(name);
  r.cpuPercent = cpu;
  r.commandLine = std::move(command);
  return r;
}

// The frame, arranged and drawn at 80x24 into `controls`, as the view does before each key.
struct Drawn {
  Frame frame;
  std::vector<ArrangedRow> arranged;
  Screen screen;
};
void draw(Drawn& drawn, Controls& controls, std::size_t height = 24) {
  drawn.arranged = arrange(drawn.frame.rows, controls.view(), controls.collapsed(), Glyphs::ascii);
  controls.show(drawn.frame, drawn.arranged);
  ScreenRequest request;
  request.height = height;
  request.detail = controls.detailOpen();
  drawn.screen = composeScreen(drawn.frame, drawn.arranged, controls.view(), request, controls.selection(), {});
}
Drawn manyRows(std::size_t count) {
  Drawn drawn;
  for (std::size_t i = 0; i < count; ++i) {
    // CPU falling with the pid: sorted by CPU, pid 1 is first.
    drawn.frame.rows.push_back(row(static_cast<std::int32_t>(i + 1), "proc" + std::to_string(i + 1),
                                   static_cast<double>(count - i), "/usr/bin/proc --id " + std::to_string(i + 1)));
  }
  return drawn;
}

TEST(TopKeys, SortKeysChooseTheColumnAndTheSameKeyAgainReverses) {
  Controls controls = fresh();
  const std::vector<std::pair<char, Column>> keys = {
      {'M', Column::footprint}, {'E', Column::energy}, {'D', Column::disk}, {'G', Column::gpu},
      {'N', Column::pid},       {'C', Column::name},   {'P', Column::cpu}};
  for (const auto& [key, column] : keys) {
    EXPECT_EQ(controls.press(key), KeyEffect::redraw);
    EXPECT_EQ(controls.view().order.key, column) << key;
    EXPECT_FALSE(controls.view().order.reversed) << key;
  }
  controls.press('P');
  EXPECT_TRUE(controls.view().order.reversed);
  controls.press('R');
  EXPECT_FALSE(controls.view().order.reversed);
  // < and > walk the sortable columns and stop at either end.
  controls.press('>');
  EXPECT_EQ(controls.view().order.key, Column::energy);
  for (int i = 0; i < 10; ++i) controls.press('<');
  EXPECT_EQ(controls.view().order.key, Column::pid);
  EXPECT_EQ(controls.press('x'), KeyEffect::none);
  EXPECT_EQ(controls.press(' '), KeyEffect::refresh);
  EXPECT_EQ(controls.press('q'), KeyEffect::quit);
  EXPECT_EQ(controls.press(keyF10), KeyEffect::quit);
}

TEST(TopKeys, FilterPromptsTakeTextUntilEnterAndEscapeKeepsTheOldFilter) {
  Controls controls = fresh();
  controls.press('o');
  ASSERT_TRUE(controls.prompting());
  type(controls, "sshx");
  controls.press(keyBackspace);
  EXPECT_EQ(controls.statusLine().text(), "Show names containing (blank for all): ssh_");
  EXPECT_EQ(controls.press('q'), KeyEffect::redraw);  // typed, not a quit
  controls.press(keyBackspace);
  controls.press(keyEnter);
  EXPECT_FALSE(controls.prompting());
  EXPECT_EQ(controls.view().filter.name, "ssh");
  EXPECT_EQ(controls.statusLine().text(), "Sorted by CPU% (highest first); name contains \"ssh\" - h: help, q: quit");

  controls.press('u');
  type(controls, "root");
  controls.press(keyEscape);
  EXPECT_EQ(controls.view().filter.user, "");
  controls.press('u');
  type(controls, "r\xc3\xa9");  // a character of two bytes goes with one backspace
  controls.press(keyBackspace);
  type(controls, "oot");
  controls.press(keyEnter);
  EXPECT_EQ(controls.view().filter.user, "root");
  controls.press('=');
  EXPECT_TRUE(controls.view().filter.empty());
}

TEST(TopKeys, UnknownUsersAndNamesThatMatchNothingAreRefusedWithAMessage) {
  Controls controls = fresh();
  Drawn drawn = manyRows(3);
  draw(drawn, controls);
  controls.press('u');
  type(controls, "mallory");
  controls.press(keyEnter);
  EXPECT_EQ(controls.view().filter.user, "");
  EXPECT_EQ(controls.statusLine().text(), "No user named \"mallory\": the filter stays as it was");
  EXPECT_EQ(controls.statusLine().spans.front().style, Style::error);
  controls.press('u');
  type(controls, "4242");  // a uid needs no account
  controls.press(keyEnter);
  EXPECT_EQ(controls.view().filter.user, "4242");
  controls.press('=');

  controls.press('o');
  type(controls, "proc2");
  controls.press(keyEnter);
  EXPECT_EQ(controls.view().filter.name, "proc2");
  controls.press('o');
  for (int i = 0; i < 5; ++i) controls.press(keyBackspace);  // the prompt starts with the filter in force
  type(controls, "nothing-like-it");
  controls.press(keyEnter);
  EXPECT_EQ(controls.view().filter.name, "proc2");
  EXPECT_EQ(controls.statusLine().text(), "No process name contains \"nothing-like-it\": the filter stays as it was");
  // The next key clears the message.
  controls.press('P');
  EXPECT_EQ(controls.statusLine().text().rfind("Sorted by CPU%", 0), 0u);
}

TEST(TopKeys, TheIntervalPromptTakesSecondsAndRefusesWhatIsOutOfRange) {
  Controls controls = fresh();
  for (const char* key : {"d", "s"}) {
    controls.press(key[0]);
    EXPECT_EQ(controls.statusLine().text(), "Refresh every how many seconds (now 1): _");
    type(controls, "0.5");
    EXPECT_EQ(controls.press(keyEnter), KeyEffect::interval);
    EXPECT_EQ(controls.interval(), std::chrono::milliseconds(500));
    controls.press('d');
    type(controls, "1");
    controls.press(keyEnter);
  }
  for (const char* bad : {"0", "0.05", "x", "1e9", "nan"}) {
    controls.press('d');
    type(controls, bad);
    EXPECT_EQ(controls.press(keyEnter), KeyEffect::redraw) << bad;
    EXPECT_EQ(controls.interval(), std::chrono::milliseconds(1000)) << bad;
    EXPECT_EQ(controls.statusLine().text(), "The interval is seconds from 0.1 to 86400: it stays 1 s") << bad;
  }
  EXPECT_EQ(controls.settings().interval, std::chrono::milliseconds(1000));
}

TEST(TopKeys, HelpOpensOnHOrQuestionMarkAndAnyKeyCloses) {
  Controls controls = fresh();
  for (int key : {int('h'), int('?'), keyF1}) {
    controls.press(key);
    EXPECT_TRUE(controls.showingHelp());
    EXPECT_EQ(controls.press('M'), KeyEffect::redraw);  // closes help, sorts nothing
    EXPECT_FALSE(controls.showingHelp());
    EXPECT_EQ(controls.view().order.key, Column::cpu);
  }
  controls.press('h');
  EXPECT_EQ(controls.press('q'), KeyEffect::quit);
  for (const std::string& line : helpLines()) EXPECT_LE(displayWidth(line), 80u) << line;
  EXPECT_LE(helpLines().size(), 24u);
}

TEST(TopSelect, ArrowsPagesHomeAndEndMoveTheSelectionAndTheTableScrollsWithIt) {
  Controls controls = fresh();
  Drawn drawn = manyRows(100);
  draw(drawn, controls);
  const std::size_t room = drawn.screen.tableRoom;
  ASSERT_GT(room, 5u);
  ASSERT_LT(room, 100u);
  EXPECT_EQ(controls.selection().index(), 0u);
  controls.press(keyDown);
  controls.press(keyDown);
  EXPECT_EQ(controls.selection().index(), 2u);
  controls.press(keyUp);
  EXPECT_EQ(controls.selection().index(), 1u);
  controls.press(keyPageDown);
  EXPECT_EQ(controls.selection().index(), room);  // a page is the room less one line of overlap
  EXPECT_EQ(controls.selection().top(), 1u);      // scrolled just enough to show it
  controls.press(keyEnd);
  EXPECT_EQ(controls.selection().index(), 99u);
  EXPECT_EQ(controls.selection().top(), 100 - room);
  draw(drawn, controls);
  EXPECT_EQ(drawn.screen.rowsShown, room);
  // The selected row is the last drawn, as one bar.
  const StyledLine& last = drawn.screen.lines[drawn.screen.firstRow + room - 1];
  EXPECT_EQ(last.fill, Style::selected);
  EXPECT_NE(last.text().find("proc100"), std::string::npos);
  controls.press(keyPageUp);
  EXPECT_EQ(controls.selection().index(), 99 - (room - 1));
  controls.press(keyHome);
  EXPECT_EQ(controls.selection().index(), 0u);
  EXPECT_EQ(controls.selection().top(), 0u);
  controls.press(keyUp);  // stops at the top
  EXPECT_EQ(controls.selection().index(), 0u);
}

TEST(TopSelect, TheSelectionFollowsItsProcessAcrossRefreshes) {
  Controls controls = fresh();
  Drawn drawn = manyRows(10);
  draw(drawn, controls);
  // Nothing chosen yet: the first row stays selected whichever process it is.
  drawn.frame.rows[0].cpuPercent = 0;
  draw(drawn, controls);
  EXPECT_EQ(controls.selection().index(), 0u);
  EXPECT_EQ(controls.selection().key()->pid, 2);
  drawn.frame.rows[0].cpuPercent = 10;
  draw(drawn, controls);
  controls.press(keyDown);
  controls.press(keyDown);
  ASSERT_EQ(controls.selection().key()->pid, 3);
  // The next refresh sorts pid 3 to the top: the selection goes with it.
  drawn.frame.rows[2].cpuPercent = 1000;
  draw(drawn, controls);
  EXPECT_EQ(controls.selection().key()->pid, 3);
  EXPECT_EQ(controls.selection().index(), 0u);
  // Once it has ended, the row that took its place is selected.
  drawn.frame.rows.erase(drawn.frame.rows.begin() + 2);
  draw(drawn, controls);
  EXPECT_EQ(controls.selection().index(), 0u);
  EXPECT_EQ(controls.selection().key()->pid, 1);
  // A pid used again by a new process is another process.
  controls.press(keyDown);
  const ProcessKey second = *controls.selection().key();
  for (TopRow& r : drawn.frame.rows) {
    if (r.pid == second.pid) r.start += 1;
  }
  drawn.frame.rows.push_back(row(99, "new", 2000));
  draw(drawn, controls);
  EXPECT_NE(controls.selection().key(), second);
  // Home goes back to following the top of the table.
  controls.press(keyHome);
  drawn.frame.rows.push_back(row(98, "newer", 3000));
  draw(drawn, controls);
  EXPECT_EQ(controls.selection().key()->pid, 98);
  EXPECT_EQ(controls.selection().top(), 0u);
}

TEST(TopSearch, TypingSelectsTheFirstMatchNextFindsTheNextAndEscapeGoesBack) {
  Controls controls = fresh();
  Drawn drawn = manyRows(30);
  drawn.frame.rows[24].commandLine = "/opt/special/daemon --fast";
  draw(drawn, controls);
  controls.press(keyDown);
  const ProcessKey before = *controls.selection().key();
  controls.press('/');
  type(controls, "proc2");  // proc2, proc20..proc29: from the selection on, proc2 is next
  EXPECT_EQ(controls.selection().key()->pid, 2);
  type(controls, "7");
  EXPECT_EQ(controls.selection().key()->pid, 27);
  controls.press(keyEscape);
  EXPECT_EQ(controls.selection().key(), before);
  // In the command line too, any case; Enter keeps the match and n finds the next one.
  controls.press('/');
  type(controls, "SPECIAL");
  controls.press(keyEnter);
  EXPECT_EQ(controls.selection().key()->pid, 25);
  controls.press('/');
  type(controls, "proc1");
  controls.press(keyEnter);
  const std::int32_t first = controls.selection().key()->pid;
  controls.press('n');
  EXPECT_NE(controls.selection().key()->pid, first);
  EXPECT_NE(drawn.frame.rows[static_cast<std::size_t>(controls.selection().key()->pid - 1)].name.find("proc1"),
            std::string::npos);
  controls.press('/');
  type(controls, "zzz");
  EXPECT_NE(controls.statusLine().text().find("Not found: zzz"), std::string::npos);
}

TEST(TopDetail, EnterOpensThePaneAndEnterOrEscapeCloseIt) {
  Controls controls = fresh();
  Drawn drawn = manyRows(40);
  draw(drawn, controls);
  const std::size_t roomClosed = drawn.screen.tableRoom;
  controls.press(keyEnter);
  EXPECT_TRUE(controls.detailOpen());
  draw(drawn, controls);
  EXPECT_LT(drawn.screen.tableRoom, roomClosed);  // the pane takes the lower part
  EXPECT_GE(drawn.screen.tableRoom, 3u);
  // Moving the selection keeps the pane open on the next process.
  controls.press(keyDown);
  EXPECT_TRUE(controls.detailOpen());
  controls.press(keyEnter);
  EXPECT_FALSE(controls.detailOpen());
  controls.press(keyEnter);
  controls.press(keyEscape);
  EXPECT_FALSE(controls.detailOpen());
  // Nothing selected (no rows): nothing to open.
  Controls empty = fresh();
  Drawn none;
  draw(none, empty);
  empty.press(keyEnter);
  EXPECT_FALSE(empty.detailOpen());
}

TEST(TopTree, TFlipsTheTreeAndPlusMinusFoldTheSelectedBranch) {
  Controls controls = fresh();
  Drawn drawn = manyRows(4);
  drawn.frame.rows[1].parentPid = 1;
  drawn.frame.rows[2].parentPid = 2;
  drawn.frame.rows[3].parentPid = 1;
  draw(drawn, controls);
  controls.press('-');
  EXPECT_NE(controls.statusLine().text().find("t shows it"), std::string::npos);
  controls.press('t');
  EXPECT_TRUE(controls.view().tree);
  draw(drawn, controls);
  ASSERT_EQ(drawn.arranged.size(), 4u);
  controls.press(keyHome);
  controls.press('-');  // fold pid 1: its three descendants go
  draw(drawn, controls);
  EXPECT_EQ(drawn.arranged.size(), 1u);
  controls.press('+');
  draw(drawn, controls);
  EXPECT_EQ(drawn.arranged.size(), 4u);
  controls.press(keyF5);
  EXPECT_FALSE(controls.view().tree);
}

TEST(TopMouse, AClickSelectsARowAHeaderClickSortsAndTheWheelScrolls) {
  Controls controls = fresh();
  Drawn drawn = manyRows(50);
  draw(drawn, controls);
  const Screen& screen = drawn.screen;
  EXPECT_EQ(controls.click({3, screen.firstRow + 4, Click::Kind::press}, screen), KeyEffect::redraw);
  EXPECT_EQ(controls.selection().index(), 4u);
  // The FOOTPRINT header sorts by it; clicked again, the other way round.
  std::size_t footprintAt = 0;
  for (const ColumnSlot& slot : screen.layout) {
    if (slot.column == Column::footprint) footprintAt = slot.offset + 2;
  }
  controls.click({footprintAt, screen.columnHeader, Click::Kind::press}, screen);
  EXPECT_EQ(controls.view().order, (SortOrder{Column::footprint, false}));
  controls.click({footprintAt, screen.columnHeader, Click::Kind::press}, screen);
  EXPECT_EQ(controls.view().order, (SortOrder{Column::footprint, true}));
  // USER is no sort column.
  EXPECT_EQ(controls.click({10, screen.columnHeader, Click::Kind::press}, screen), KeyEffect::none);
  controls.click({0, 0, Click::Kind::wheelDown}, screen);
  EXPECT_EQ(controls.selection().index(), 7u);
  controls.click({3, screen.firstRow + 1, Click::Kind::doublePress}, screen);
  EXPECT_TRUE(controls.detailOpen());
  // Turned off, the mouse is the terminal's again: clicks do nothing.
  controls.press('m');
  EXPECT_FALSE(controls.mouse());
  EXPECT_EQ(controls.click({3, screen.firstRow + 2, Click::Kind::press}, screen), KeyEffect::none);
  EXPECT_FALSE(controls.settings().mouse);
}

TEST(TopKeys, ColourAndCommandLinesToggleAndShowInTheSettings) {
  Controls controls({}, Settings{}, knownUser);
  const Settings before = controls.settings();
  EXPECT_TRUE(before.colour);
  controls.press('z');
  controls.press('c');
  controls.press('t');
  controls.press('M');
  const Settings after = controls.settings();
  EXPECT_FALSE(after.colour);
  EXPECT_EQ(after.command, !before.command);
  EXPECT_TRUE(after.tree);
  EXPECT_EQ(after.order, (SortOrder{Column::footprint, false}));
}

}  // namespace
}  // namespace tessary::cli
