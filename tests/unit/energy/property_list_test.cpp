#include "energy/property_list.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary {
namespace {

using Kind = PropertyListValue::Kind;

std::string wrap(const std::string& value) { return "<plist version=\"1.0\">" + value + "</plist>"; }

TEST(PropertyList, ReadsEveryKindIntoATree) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist SYSTEM \"plist.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n"
      "  <key>s</key><string>a &lt;b&gt; &amp; &#233;</string>\n"
      "  <key>empty</key><string/>\n"
      "  <key>i</key><integer> -9223372036854775808 </integer>\n"
      "  <key>u</key><integer>18446744073709551615</integer>\n"
      "  <key>r</key><real>2.5e-3</real>\n"
      "  <key>t</key><true/><key>f</key><false/>\n"
      "  <!-- a comment -->\n"
      "  <key>a</key><array><integer>1</integer><dict/><array/></array>\n"
      "</dict>\n</plist>";
  const std::optional<PropertyList> list = PropertyList::parse(xml);
  ASSERT_TRUE(list);
  const PropertyListValue& root = list->root();
  ASSERT_EQ(root.kind, Kind::dictionary);
  EXPECT_EQ(root.find("s")->text, "a <b> & \xc3\xa9");
  EXPECT_EQ(root.find("empty")->text, "");
  EXPECT_TRUE(root.find("i")->integer.negative);
  EXPECT_EQ(root.find("i")->integer.magnitude, std::uint64_t{1} << 63);
  EXPECT_EQ(root.find("u")->integer.magnitude, 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(root.find("r")->real, 0.0025);
  EXPECT_TRUE(root.find("t")->boolean);
  EXPECT_EQ(root.find("f")->kind, Kind::boolean);
  const PropertyListValue* array = root.find("a");
  ASSERT_EQ(array->elements.size(), 3u);
  EXPECT_EQ(array->elements[1].kind, Kind::dictionary);
  EXPECT_EQ(root.find("missing"), nullptr);
  EXPECT_EQ(array->find("s"), nullptr);
}

TEST(PropertyList, RefusesWhatIsNotStrictlyAPropertyList) {
  const std::string refused[] = {
      "",
      "not xml",
      wrap("<dict><key>a</key>"),                                   // truncated
      wrap("<dict><key>a</key></dict>"),                            // key without a value
      wrap("<dict><integer>1</integer></dict>"),                    // value without a key
      wrap("<dict><key>a</key><integer>1</integer><key>a</key><integer>2</integer></dict>"),  // repeated key
      wrap("<dict>text<key>a</key><integer>1</integer></dict>"),    // stray text
      wrap("<array><integer>1</integer>text</array>"),
      wrap("<data>AAAA</data>"),                                    // unknown element
      wrap("<dict><key>a</key><date>2020-01-01T00:00:00Z</date></dict>"),
      wrap("<integer>18446744073709551616</integer>"),              // does not fit
      wrap("<integer>-9223372036854775809</integer>"),
      wrap("<integer>12abc</integer>"),
      wrap("<integer></integer>"),
      wrap("<integer>0x10</integer>"),
      wrap("<real>1e400</real>"),
      wrap("<real>fast</real>"),
      wrap("<string>a<string>b</string></string>"),                 // element inside a leaf
      wrap("<true>1</true>"),
      wrap("<integer kind=\"x\">1</integer>"),                      // attributes on values
      wrap("<string>\xff</string>"),                                // ill-formed UTF-8
      wrap("<string>&#xD800;</string>"),                            // decodes to a lone surrogate
      wrap("<integer>1</integer><integer>2</integer>"),             // two root values
      wrap(""),                                                     // no root value
      "<plist><integer>1</integer></plist>trailing",                // content after the root
      "<plist><integer>1</integer></plist><plist><integer>1</integer></plist>",
      "<other><integer>1</integer></other>",
      std::string(PropertyList::maxDepth + 1, 'x'),
  };
  for (const std::string& xml : refused) EXPECT_FALSE(PropertyList::parse(xml).has_value()) << xml;
}

TEST(PropertyList, BoundsNesting) {
  auto nested = [](std::size_t depth) {
    std::string xml;
    for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
    for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
    return wrap(xml);
  };
  EXPECT_TRUE(PropertyList::parse(nested(PropertyList::maxDepth)).has_value());
  EXPECT_FALSE(PropertyList::parse(nested(PropertyList::maxDepth + 1)).has_value());
  EXPECT_FALSE(PropertyList::parse(nested(100000)).has_value());
}

TEST(PropertyList, BoundsSize) {
  const std::string head = "<plist><string>";
  const std::string tail = "</string></plist>";
  std::string xml = head + std::string(PropertyList::maxBytes - head.size() - tail.size(), 'a') + tail;
  EXPECT_TRUE(PropertyList::parse(xml).has_value());
  xml.insert(head.size(), "a");
  EXPECT_FALSE(PropertyList::parse(xml).has_value());
}

}  // namespace
}  // namespace tessary
