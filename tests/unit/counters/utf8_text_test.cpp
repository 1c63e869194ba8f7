#include "protocol/utf8_text.h"

#include <gtest/gtest.h>

namespace tessary::utf8 {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8Decoded, ReplacesEachMaximalIllFormedSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},          // a four-byte character
      {"a\xFF" "b", "a" + fffd + "b"},                     // a byte that never begins a character
      {"\xE2\x82", fffd},                                  // a cut three-byte character: one U+FFFD
      {"\xE2\x82" "A", fffd + "A"},
      {"\xC0\xAF", fffd + fffd},                           // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},                // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},     // above U+10FFFF
      {"\x80\x80", fffd + fffd},                           // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(protocol::utf8Decoded(bytes), text) << testing::PrintToString(bytes);
}

TEST(Utf8CharacterPrefix, ComparesUserPerceivedCharactersUnderCanonicalEquivalence) {
  struct Case {
    std::string text, prefix;
    bool expected;
  };
  const Case cases[] = {
      {"helperdaemon", "helper", true},
      {"helper", "helper", true},
      {"help", "helper", false},
      {"Helperdaemon", "helper", false},                        // case-sensitive
      {"cafe\xCC\x81-tool", "caf\xC3\xA9", true},               // decomposed text, precomposed prefix
      {"caf\xC3\xA9-tool", "cafe\xCC\x81", true},               // and the other way round
      {"cafe\xCC\x81-tool", "cafe", false},                     // the prefix would split "e" + accent
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "x", "\xF0\x9F\x91\x8D", false},  // thumbs-up + skin tone
      {"anything", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol::hasCharacterPrefix(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
}

}  // namespace
}  // namespace tessary::utf8
