// The names shown to people: every character that could steer a terminal or hide itself is
// written out; everything else, ordinary names above all, is left as it is.
#include "protocol/visible_name.h"

#include <gtest/gtest.h>

namespace tessary::protocol {
namespace {

TEST(VisibleName, EscapesWhatCouldMoveATerminalOrHideAndKeepsTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      // Ordinary names come back unchanged, whatever their script.
      {"sshd", "sshd"},
      {"kworker/3:1H", "kworker/3:1H"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // right-to-left letters themselves
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"back\\slash \"quoted\"", "back\\slash \"quoted\""},
      {"", ""},
      // Terminal controls: escape sequences, line moves, the C1 range.
      {"top\x1B[2J\x1B[Hroot", "top\\x1B[2J\\x1B[Hroot"},
      {"a\rb\nc\td\be", "a\\x0Db\\x0Ac\\x09d\\x08e"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7F", "del\\x7F"},
      {"c1\xC2\x9B"
       "31m",
       "c1\\x9B31m"},  // U+009B, the single-character CSI
      // Bidirectional overrides, embeddings and isolates: "evil<RLO>gpj.sh" would read "evilhs.jpg".
      {"evil\xE2\x80\xAEgpj.sh", "evil\\u202Egpj.sh"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202A\\u202B\\u202C\\u202D"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200E\\u200F\\u061C"},  // the marks
      // Invisible characters a name could hide behind: zero-width space, joiners, word
      // joiner, byte-order mark, soft hyphen, a variation selector, a filler, a tag letter.
      {"sshd\xE2\x80\x8B", "sshd\\u200B"},
      {"a\xE2\x80\x8C"
       "b\xE2\x80\x8D"
       "c\xE2\x81\xA0"
       "d\xEF\xBB\xBF",
       "a\\u200Cb\\u200Dc\\u2060d\\uFEFF"},
      {"pass\xC2\xADwd", "pass\\xADwd"},
      {"x\xEF\xB8\x8F", "x\\uFE0F"},
      {"\xE3\x85\xA4", "\\u3164"},
      {"t\xF3\xA0\x81\x81", "t\\U000E0041"},
      // Line and paragraph separators.
      {"one\xE2\x80\xA8two\xE2\x80\xA9", "one\\u2028two\\u2029"},
      // Bytes that are not UTF-8 become U+FFFD, which is shown as it is.
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {"\xE2\x80", "\xEF\xBF\xBD"},  // a bidirectional control cut short is no control
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(visibleName(name), shown) << testing::PrintToString(name);
}

TEST(VisibleName, IsStableOnItsOwnOutput) {
  // Shown names may be shown again (the exporter's labels are read back by people through
  // Prometheus): a second pass changes nothing.
  for (const std::string name : {"evil\xE2\x80\xAEgpj.sh", "top\x1B[2J", "sshd\xE2\x80\x8B", "bad\xFF"}) {
    const std::string once = visibleName(name);
    EXPECT_EQ(visibleName(once), once) << testing::PrintToString(name);
  }
}

}  // namespace
}  // namespace tessary::protocol
