#include "base/utf8_text.h"

#include <gtest/gtest.h>

namespace tessary {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

// Bytes and their lenient decoding; well-formed exactly when the two are equal.
const std::pair<std::string, std::string> decodings[] = {
    {"plain", "plain"},
    {"caf\xC3\xA9", "caf\xC3\xA9"},
    {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // a four-byte character
    {"a\xFF"
     "b",
     "a" + fffd + "b"},  // a byte that never begins a character
    {"\xE2\x82", fffd},  // a cut three-byte character: one U+FFFD
    {"\xE2\x82"
     "A",
     fffd + "A"},
    {"\xC0\xAF", fffd + fffd},                        // overlong form
    {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
    {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
    {"\x80\x80", fffd + fffd},                        // lone continuation bytes
    {std::string("a\0b", 3), std::string("a\0b", 3)},
    {"\xF0\x9F\x98", fffd},                                      // a cut four-byte character
    {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},  // a five-byte form
    {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},                            // U+FFFF, a noncharacter but well-formed
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                    // U+10FFFF, the last scalar value
    {"", ""},
};

TEST(Utf8Decoded, ReplacesEachMaximalIllFormedSubpart) {
  for (const auto& [bytes, text] : decodings) EXPECT_EQ(utf8Decoded(bytes), text) << testing::PrintToString(bytes);
}

TEST(Utf8Validation, AcceptsExactlyWhatDecodingLeavesAsItIs) {
  for (const auto& [bytes, text] : decodings) EXPECT_EQ(isUtf8(bytes), bytes == text) << testing::PrintToString(bytes);
}

TEST(Utf8Encoding, WritesEachScalarValueInItsShortestForm) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'\0', std::string(1, '\0')},
      {U'<', "<"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},  // the first of two bytes
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},  // the first of three
      {0xFFFD, fffd},
      {0x10000, "\xF0\x90\x80\x80"},  // the first of four
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [scalar, bytes] : cases) {
    char out[4] = {};
    const std::size_t length = encodeUtf8(scalar, out);
    EXPECT_EQ(std::string(out, length), bytes) << static_cast<std::uint32_t>(scalar);
  }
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
      {"Helperdaemon", "helper", false},           // case-sensitive
      {"cafe\xCC\x81-tool", "caf\xC3\xA9", true},  // decomposed text, precomposed prefix
      {"caf\xC3\xA9-tool", "cafe\xCC\x81", true},  // and the other way round
      {"cafe\xCC\x81-tool", "cafe", false},        // the prefix would split "e" + accent
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
       "x",
       "\xF0\x9F\x91\x8D", false},  // thumbs-up + skin tone
      {"anything", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hasCharacterPrefix(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
}

}  // namespace
}  // namespace tessary
