// The live view's keys: sorting, reversing, the filter prompts and help.
#include <gtest/gtest.h>

#include "top_controls.h"

namespace tessary::cli {
namespace {

void type(Controls& controls, const std::string& keys) {
  for (char key : keys) controls.press(static_cast<unsigned char>(key));
}

TEST(TopKeys, SortKeysChooseTheColumnAndTheSameKeyAgainReverses) {
  Controls controls({});
  const std::vector<std::pair<char, Column>> keys = {{'M', Column::footprint}, {'E', Column::energy},
                                                     {'D', Column::disk},      {'G', Column::gpu},
                                                     {'N', Column::pid},       {'C', Column::name},
                                                     {'P', Column::cpu}};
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
}

TEST(TopKeys, FilterPromptsTakeTextUntilEnterAndEscapeKeepsTheOldFilter) {
  Controls controls({});
  controls.press('o');
  ASSERT_TRUE(controls.prompting());
  type(controls, "sshx");
  controls.press(keyBackspace);
  EXPECT_EQ(controls.statusLine(), "Show names containing (blank for all): ssh_");
  EXPECT_EQ(controls.press('q'), KeyEffect::redraw);  // typed, not a quit
  controls.press(keyBackspace);
  controls.press(keyEnter);
  EXPECT_FALSE(controls.prompting());
  EXPECT_EQ(controls.view().filter.name, "ssh");
  EXPECT_EQ(controls.statusLine(), "Sorted by CPU% (highest first); name contains \"ssh\" - h: help, q: quit");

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

TEST(TopKeys, HelpOpensOnHOrQuestionMarkAndAnyKeyCloses) {
  Controls controls({});
  for (char key : {'h', '?'}) {
    controls.press(key);
    EXPECT_TRUE(controls.showingHelp());
    EXPECT_EQ(controls.press('M'), KeyEffect::redraw);  // closes help, sorts nothing
    EXPECT_FALSE(controls.showingHelp());
    EXPECT_EQ(controls.view().order.key, Column::cpu);
  }
  controls.press('h');
  EXPECT_EQ(controls.press('q'), KeyEffect::quit);
  for (const std::string& line : helpLines()) EXPECT_LE(line.size(), 80u) << line;
  EXPECT_LE(helpLines().size(), 24u);
}

}  // namespace
}  // namespace tessary::cli
