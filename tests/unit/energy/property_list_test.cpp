/*
 * Checks both ways to read a property list: PropertyList::parse gives a tree or nothing, and
 * PropertyList::read passes the values to a handler as events and returns whether the document was
 * accepted. EventLog turns the events into one line of text that can be compared whole. The cases
 * cover the kinds of value, the decoding of text, what is refused, reads nested in a handler or
 * run on several threads, and the limits on depth and size. Number text is a matter of its own: a
 * document can be accepted although one of its numbers cannot be read.
 */
#include "energy/property_list.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tessary {
namespace {

using Kind = energy::PropertyListValue::Kind;

// Adds the root element and nothing else, so wrap("") is a root without a value.
std::string wrap(const std::string& value) { return "<plist version=\"1.0\">" + value + "</plist>"; }

// Writes the events it receives as one line of text, so that a test can compare them whole.
class EventLog final : public energy::PropertyListHandler {
 public:
  // The text is copied into the log at once, so the log does not depend on how long the views stay
  // valid. A boolean is logged from its flag rather than from its text.
  void value(const std::string_view* key, const energy::PropertyListValue& scalar) override {
    prefix(key);
    switch (scalar.kind) {
      case Kind::string: text += "s:" + std::string(scalar.text); break;
      case Kind::integer: text += "i:" + std::string(scalar.text); break;
      case Kind::real: text += "r:" + std::string(scalar.text); break;
      case Kind::date: text += "d:" + std::string(scalar.text); break;
      case Kind::data: text += "b:" + std::string(scalar.text); break;
      case Kind::boolean: text += scalar.boolean ? "true" : "false"; break;
      // Dictionaries and arrays have calls of their own, so a "?" in the log would show that one
      // arrived as a scalar.
      default: text += "?"; break;
    }
    text += " ";
  }
  void beginDictionary(const std::string_view* key) override {
    prefix(key);
    text += "{ ";
  }
  void beginArray(const std::string_view* key) override {
    prefix(key);
    text += "[ ";
  }
  // The call does not say which container ends, so an array closes with a brace too: an array
  // holding 1 is logged as "[ i:1 } ".
  void end() override { text += "} "; }

  std::string text;

 private:
  // No key and an empty key stay distinguishable: a null pointer writes nothing, while an empty
  // key writes a lone "=".
  void prefix(const std::string_view* key) {
    if (key) text += std::string(*key) + "=";
  }
};

TEST(PropertyList, ReadsEveryKindIntoATree) {
  // The prolog is built to mislead a simple search. It starts with a byte order mark, and the
  // DOCTYPE hides a ">" in a quoted entity value and a "]" in a comment, so stopping at the first
  // of either would end the declaration too early.
  const std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//X//DTD PLIST 1.0//EN\" \"plist.dtd\" [ <!ENTITY e \"x>\"> <!-- ] --> ]>\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>s</key><string>a &lt;b&gt; &amp; &#233;&#x1F600;&quot;&apos;</string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>i</key><integer> -9223372036854775808 </integer>\n"
      "  <key>u</key><integer>18446744073709551615</integer>\n"
      "  <key>r</key><real>2.5e-3</real>\n"
      "  <key>t</key><true/><key>f</key><false></false>\n"
      "  <!-- a comment --><?note a processing instruction?>\n"
      "  <key>when</key><date>2026-12-19T07:43:54Z</date>\n"
      "  <key>blob</key><data>\n  AAECAw==\n  </data>\n"
      "  <key>a</key><array><integer>1</integer><dict/><array/></array>\n"
      "  <key>i</key><integer>7</integer>\n"
      "</dict>\n</plist>\n";
  const std::optional<energy::PropertyList> list = energy::PropertyList::parse(xml);
  ASSERT_TRUE(list);
  const energy::PropertyListValue& root = list->root();
  ASSERT_EQ(root.kind, Kind::dictionary);
  // Character references come back as UTF-8: &#233; as the two bytes C3 A9 and &#x1F600; as the
  // four bytes F0 9F 98 80.
  EXPECT_EQ(root.find("s")->text, "a <b> & \xc3\xa9\xf0\x9f\x98\x80\"'");
  EXPECT_EQ(root.find("empty")->text, "");
  EXPECT_EQ(root.find("i")->integerValue()->magnitude, 7u) << "the last of a repeated key wins";
  ASSERT_EQ(root.keys.size(), 11u) << "both entries of the repeated key are kept in order";
  // Keys and elements run in parallel, so index 2 is the first "i" entry, after "s" and "empty",
  // while find gives the later one with 7.
  EXPECT_TRUE(root.elements[2].integerValue()->negative);
  // Sign and magnitude are kept apart. That lets one type hold both ends of the range, from
  // -9223372036854775808, whose magnitude 2^63 does not fit a signed 64-bit integer, up to
  // 18446744073709551615.
  EXPECT_EQ(root.elements[2].integerValue()->magnitude, std::uint64_t{1} << 63);
  EXPECT_EQ(root.find("u")->integerValue()->magnitude, 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(*root.find("r")->realValue(), 0.0025);
  EXPECT_FALSE(root.find("r")->integerValue()) << "a real is no integer";
  EXPECT_TRUE(root.find("t")->boolean);
  EXPECT_EQ(root.find("f")->kind, Kind::boolean);
  EXPECT_FALSE(root.find("f")->boolean);
  EXPECT_EQ(root.find("when")->kind, Kind::date);
  EXPECT_EQ(root.find("when")->text, "2026-12-19T07:43:54Z");
  EXPECT_EQ(root.find("blob")->kind, Kind::data);
  // Data keeps its text as written, line breaks and spaces included, and its base64 is not
  // decoded.
  EXPECT_EQ(root.find("blob")->text, "\n  AAECAw==\n  ");
  const energy::PropertyListValue* array = root.find("a");
  ASSERT_EQ(array->elements.size(), 3u);
  EXPECT_EQ(array->elements[1].kind, Kind::dictionary);
  EXPECT_EQ(root.find("missing"), nullptr);
  // Asking an array for a key gives null, just like a missing key in a dictionary.
  EXPECT_EQ(array->find("s"), nullptr);
}

// Number text is judged only when a value is read, so a form the reader does not take
// leaves the document whole and only that value without a number.
TEST(PropertyList, NumberTextIsJudgedWhenRead) {
  struct Case {
    std::string element;
    bool integer;  // whether the integer reading (else the real one) gives a number
    bool gives;
  };
  // The limits differ by sign: 18446744073709551615 is the largest integer and
  // -9223372036854775808 the smallest, and one step beyond either gives nothing. A single plus
  // sign is taken, a doubled sign is not.
  const Case cases[] = {
      {"<integer>+12</integer>", true, true},
      {"<integer>18446744073709551616</integer>", true, false},  // does not fit
      {"<integer>-9223372036854775809</integer>", true, false},
      {"<integer>12abc</integer>", true, false},
      {"<integer></integer>", true, false},
      {"<integer>0x10</integer>", true, false},  // hex is not read
      {"<integer>--1</integer>", true, false},
      {"<real>1e308</real>", false, true},
      {"<real>1e400</real>", false, false},  // beyond the double range
      {"<real>fast</real>", false, false},
      {"<real>++1</real>", false, false},
  };
  for (const Case& c : cases) {
    const std::optional<energy::PropertyList> list = energy::PropertyList::parse(wrap(c.element));
    ASSERT_TRUE(list) << c.element;
    const energy::PropertyListValue& value = list->root();
    // Only whether a number comes back is compared here, not which number.
    EXPECT_EQ((c.integer ? value.integerValue().has_value() : value.realValue().has_value()), c.gives) << c.element;
  }
}

// Both ways of reading must refuse each document, so that parse and read cannot drift apart in
// what they accept.
TEST(PropertyList, RefusesWhatIsNotAWellFormedPropertyList) {
  // The case with a NUL byte passes its length, 8 + 3 + 9 = 20 bytes. Without it the string would
  // end at the NUL and the case would test a truncated element instead.
  const std::string refused[] = {
      "",
      "not xml",
      wrap("<dict><key>a</key>"),                 // truncated
      wrap("<dict><key>a</key></dict>"),          // key without a value
      wrap("<dict><integer>1</integer></dict>"),  // value without a key
      wrap("<dict><key>a</key><key>b</key></dict>"),
      wrap("<array><key>a</key></array>"),                        // a key outside a dictionary
      wrap("<dict>text<key>a</key><integer>1</integer></dict>"),  // stray text
      wrap("<array><integer>1</integer>text</array>"),
      wrap("<array><![CDATA[x]]></array>"),
      wrap("<uid>1</uid>"),                             // unknown element
      wrap("<dict><key>a</key><date>1</data></dict>"),  // mismatched end tag
      wrap("<array><integer>1</integer></dict>"),
      wrap("<array><integer>1</integer></array >x"),
      wrap("<string>a<string>b</string></string>"),  // element inside a leaf
      wrap("<true>1</true>"),
      wrap("<integer kind=\"x\">1</integer>"),  // attributes on values
      wrap("<integer/ >"),
      wrap("<string>\xff</string>"),      // ill-formed UTF-8
      wrap("<string>&#xD800;</string>"),  // a lone surrogate
      wrap("<string>&#0;</string>"),      // no XML character
      wrap("<string>&#x110000;</string>"),
      wrap("<string>&#-1;</string>"),
      wrap("<string>&nbsp;</string>"),  // undeclared entity
      wrap("<string>a & b</string>"),
      wrap("<string>&amp</string>"),
      wrap(std::string("<string>a\0b</string>", 20)),
      wrap("<string><!-- a -- b --></string>"),  // "--" inside a comment
      wrap("<string><!-- open</string>"),
      wrap("<string><![CDATA[open</string>"),
      wrap("<integer>1</integer><integer>2</integer>"),  // two root values
      wrap(""),                                          // no root value
      "<plist/>",
      "<plist version=\"1.0\" version=\"1.0\"><true/></plist>",
      "<plist other=\"1\"><true/></plist>",
      "<plist version=\"1.0><true/></plist>",
      "<plist><integer>1</integer></plist>trailing",  // content after the root
      "<plist><integer>1</integer></plist><!-- after -->",
      "<plist><integer>1</integer></plist><plist><integer>1</integer></plist>",
      "<other><integer>1</integer></other>",
      "<!DOCTYPE plist><!DOCTYPE plist><plist><true/></plist>",
      "<!DOCTYPE plist [ <plist><true/></plist>",
      "text<plist><true/></plist>",
      std::string(energy::PropertyList::maxDepth + 1, 'x'),
  };
  for (const std::string& xml : refused) {
    EXPECT_FALSE(energy::PropertyList::parse(xml).has_value()) << xml;
    // The log is not compared: what a handler may have been handed before the refusal is left open
    // here.
    EventLog events;
    EXPECT_FALSE(energy::PropertyList::read(xml, events)) << xml;
  }
}

// Text is read in place from each element, so mixed and embedded forms must still be told apart.
TEST(PropertyList, LeafTextForms) {
  struct Case {
    std::string value;
    std::optional<std::string> text;  // nothing: refused
  };
  // A leaf holds either one run of plain text or one CDATA section. A comment may follow the text,
  // but text on both sides of a comment, or text next to CDATA, is refused rather than joined.
  // Inside CDATA "<" and "&" stand for themselves.
  const Case cases[] = {
      {"<string>  </string>", "  "},  // spaces are all the string holds
      {"<string>\n</string>", "\n"},
      {"<string> a </string>", " a "},
      {"<string>a\r\nb\rc</string>", "a\nb\nc"},  // line ends normalised
      {"<string><![CDATA[a<b&c]]></string>", "a<b&c"},
      {"<string><![CDATA[]]></string>", ""},
      {"<string>a<!-- note --></string>", "a"},
      {"<string>a<![CDATA[b]]></string>", std::nullopt},
      {"<string><![CDATA[b]]>a</string>", std::nullopt},
      {"<string>a<!-- note -->b</string>", std::nullopt},
      {"<string>a<true/></string>", std::nullopt},
      {"<string><true/></string>", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<energy::PropertyList> list = energy::PropertyList::parse(wrap(c.value));
    // An expected text and an accepted document go together, so one comparison covers both the
    // refused and the accepted cases.
    ASSERT_EQ(list.has_value(), c.text.has_value()) << c.value;
    if (!list) continue;
    EXPECT_EQ(list->root().kind, Kind::string) << c.value;
    EXPECT_EQ(list->root().text, *c.text) << c.value;
  }
}

// Whether a text needs decoding is learnt while its end is searched for, a block of bytes at
// a time: a reference or a carriage return must be decoded wherever it stands in a key or a
// value, short or long, in the first block or a later one.
TEST(PropertyList, DecodesTextAtEveryOffset) {
  // The lone carriage return and the pair with a line feed are separate marks, because both must
  // become one line feed: "\r\nb" has to give "\nb" and not two line ends.
  const struct {
    std::string raw;
    std::string decoded;
  } marks[] = {{"&amp;", "&"}, {"&#x3C;", "<"}, {"\r\n", "\n"}, {"\r", "\n"}};
  for (const auto& mark : marks) {
    // Offsets 0 to 80 carry the mark across the 16, 32 and 64 byte borders, so the test need not
    // know the size of a block.
    for (std::size_t at = 0; at <= 80; ++at) {
      const std::string before(at, 'a');
      const std::string raw = before + mark.raw + "b";
      const std::string text = before + mark.decoded + "b";
      // The same raw text serves as key and as value, since both have to be decoded.
      const std::string entry = "<key>" + raw + "</key><string>" + raw + "</string>";
      const std::optional<energy::PropertyList> list = energy::PropertyList::parse(wrap("<dict>" + entry + "</dict>"));
      ASSERT_TRUE(list.has_value()) << at;
      ASSERT_EQ(list->root().keys.size(), 1u);
      EXPECT_EQ(list->root().keys[0], text) << at;
      EXPECT_EQ(list->root().elements[0].text, text) << at;
    }
  }
}

TEST(PropertyList, WhitespaceAndTextAroundContainers) {
  // White space between elements is skipped and may also stand inside a boolean, but inside a key
  // it is the key itself.
  const std::string accepted[] = {
      wrap("<dict>\n</dict>"),
      wrap("<array> </array>"),
      wrap("<true> </true>"),
      wrap("\n<dict>\n  <key> </key>\n  <array>\n  </array>\n</dict>\n"),
  };
  for (const std::string& xml : accepted) EXPECT_TRUE(energy::PropertyList::parse(xml).has_value()) << xml;
  // Index 3 is the document whose key is one space, so a new entry in the table must not move it.
  const std::optional<energy::PropertyList> spaces = energy::PropertyList::parse(accepted[3]);
  ASSERT_TRUE(spaces);
  EXPECT_NE(spaces->root().find(" "), nullptr) << "a key of one space stays one space";

  // The counterpart of the table above: where white space is allowed, other text is not, and a key
  // takes neither attributes nor child elements.
  const std::string refused[] = {
      wrap("text<integer>1</integer>"),  // text in the root element before the value
      wrap("<dict>text</dict>"),
      wrap("<array>text<integer>1</integer></array>"),
      wrap("<false>x</false>"),
      wrap("<dict><key kind=\"x\">a</key><integer>1</integer></dict>"),  // attributes on a key
      wrap("<dict><key>a<true/></key><integer>1</integer></dict>"),
  };
  for (const std::string& xml : refused) EXPECT_FALSE(energy::PropertyList::parse(xml).has_value()) << xml;
}

TEST(PropertyList, ReadHandsOnValuesInDocumentOrder) {
  const std::string xml = wrap(
      "<dict><key>a</key><array><integer>-3</integer><string>x &amp; y</string><dict/></array>"
      "<key>b</key><true/><key></key><real>0.5</real><key>w</key><date>2020</date></dict>");
  EventLog events;
  ASSERT_TRUE(energy::PropertyList::read(xml, events));
  // The root has no key, so the log opens with a bare brace. The empty dictionary gives "{ } ",
  // the next brace closes the array "a", and the last one closes the root. The empty key shows as
  // "=r:0.5", and the reference in the string arrives decoded.
  EXPECT_EQ(events.text, "{ a=[ i:-3 s:x & y { } } b=true =r:0.5 w=d:2020 } ");
}

// A handler may read another document while it receives one; each keeps its own text.
TEST(PropertyList, ReadFromInsideAHandler) {
  class Nested final : public energy::PropertyListHandler {
   public:
    void value(const std::string_view* key, const energy::PropertyListValue& scalar) override {
      EventLog inner;
      // The inner read runs before the outer key and text are used below. If both reads shared one
      // text buffer, the longer inner document would overwrite "k1" and "v1" before they are
      // noted.
      EXPECT_TRUE(energy::PropertyList::read(wrap("<string>inner document, longer than the outer</string>"), inner));
      seen += std::string(key != nullptr ? *key : "") + "=" + std::string(scalar.text) + " ";
    }
    void beginDictionary(const std::string_view*) override {}
    void beginArray(const std::string_view*) override {}
    void end() override {}
    std::string seen;
  } nested;
  ASSERT_TRUE(energy::PropertyList::read(
      wrap("<dict><key>k1</key><string>v1</string><key>k2</key><string>v2</string></dict>"), nested));
  EXPECT_EQ(nested.seen, "k1=v1 k2=v2 ");
}

// Documents of different sizes, one after another and on several threads at once, each read
// exactly: nothing of an earlier document shows through in a later one.
TEST(PropertyList, SuccessiveDocumentsOnSeveralThreads) {
  auto document = [](int tasks, int seed) {
    std::string body;
    for (int i = 0; i < tasks; ++i) {
      body += "<dict><key>pid</key><integer>" + std::to_string(seed + i) + "</integer><key>name</key><string>t" +
              std::to_string(seed + i) + "</string></dict>";
    }
    return wrap("<array>" + body + "</array>");
  };
  // The large document comes first, so anything left over from its 3000 tasks would show in the
  // shorter ones after it. Results go into a flag of the caller, which keeps the test assertions
  // on the main thread.
  auto check = [&](int seed, bool& ok) {
    for (int tasks : {3000, 1, 200, 0, 3000}) {
      // The document is a temporary that is gone after this statement, so the tree has to hold the
      // text it is asked for below.
      const std::optional<energy::PropertyList> list = energy::PropertyList::parse(document(tasks, seed));
      ok = ok && list && list->root().elements.size() == static_cast<std::size_t>(tasks);
      // Leaving here keeps the loop below from reading an empty result or indexing past a list of
      // the wrong size.
      if (!ok) return;
      for (int i = 0; i < tasks; ++i) {
        const energy::PropertyListValue& task = list->root().elements[static_cast<std::size_t>(i)];
        const int pid = seed + i;
        ok = ok && task.find("pid")->integerValue()->magnitude == static_cast<std::uint64_t>(pid) &&
             task.find("name")->text == "t" + std::to_string(pid);
      }
    }
  };
  std::vector<std::thread> threads;
  bool ok[4] = {true, true, true, true};
  // The seeds lie 100000 apart, more than the 3000 tasks of a document, so a pid from another
  // thread's document can never pass for the right one. std::ref is needed because std::thread
  // copies its arguments, and each thread writes only its own flag.
  for (int t = 0; t < 4; ++t) threads.emplace_back(check, 100000 * (t + 1), std::ref(ok[t]));
  // The threads use the lambdas and flags of this function, so they must be joined before it
  // returns, and before the flags are read.
  for (std::thread& thread : threads) thread.join();
  for (bool each : ok) EXPECT_TRUE(each);
}

TEST(PropertyList, BoundsNesting) {
  // Builds the given number of arrays, each inside the one before. The plist element that wrap
  // adds does not count towards the limit.
  auto nested = [](std::size_t depth) {
    std::string xml;
    for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
    return wrap(xml);
  };
  EXPECT_TRUE(energy::PropertyList::parse(nested(energy::PropertyList::maxDepth)).has_value());
  EXPECT_FALSE(energy::PropertyList::parse(nested(energy::PropertyList::maxDepth + 1)).has_value());
  // A depth of 100000 must be refused as well; a reader that recursed once per level without a
  // limit could run out of stack.
  EXPECT_FALSE(energy::PropertyList::parse(nested(100000)).has_value());
}

TEST(PropertyList, BoundsSize) {
  const std::string head = "<plist><string>";
  const std::string tail = "</string></plist>";
  // The limit covers the whole document, markup included, so the filler is what remains after head
  // and tail, and the total is exactly maxBytes.
  std::string xml = head + std::string(energy::PropertyList::maxBytes - head.size() - tail.size(), 'a') + tail;
  EXPECT_TRUE(energy::PropertyList::parse(xml).has_value());
  // The extra byte goes into the string's text, so the document stays well formed and its size is
  // the only reason to refuse it.
  xml.insert(head.size(), "a");
  EXPECT_FALSE(energy::PropertyList::parse(xml).has_value());
}

}  // namespace
}  // namespace tessary
