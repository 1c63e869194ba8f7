/*
 * Checks the JSON text produced for numbers, strings, nested structures and absent values, and the
 * cases where no text may come out. Two small structs with writeJson overloads act as sample
 * payloads: encoding an outer value runs its overload, whose list leads to the one for the inner
 * values. Expected texts are compared byte for byte, so field order matters.
 */
#include "platform/json_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tessary {
namespace {

struct Inner {
  std::string name;
  std::optional<double> value;
};
// The encoder finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as Inner.
void writeJson(platform::JsonWriter& w, const Inner& inner) {
  w.beginObject();
  w.field("name", inner.name);
  w.field("value", inner.value);
  w.endObject();
}

struct Outer {
  std::int32_t zeta;
  std::optional<std::int64_t> alpha;
  std::vector<Inner> items;
  bool flag;
};
void writeJson(platform::JsonWriter& w, const Outer& outer) {
  w.beginObject();
  w.field("zeta", outer.zeta);
  w.field("alpha", outer.alpha);
  w.field("items", outer.items);
  w.field("flag", outer.flag);
  w.endObject();
}

std::optional<std::string> encodeText(const auto& value) {
  const Reply bytes = platform::JsonEncoder{}.encode(value);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

TEST(JsonNumber, ShortestRoundTripWithoutTrailingPointZero) {
  // The cases sit on both sides of the switch to exponent form: 0.0001 and 1e16 are written out,
  // 1e-05 and 1e+17 are not. 5e-324 and 1.7976931348623157e+308 are the smallest and largest
  // positive doubles.
  const std::vector<std::pair<double, std::string>> cases = {
      {60.0, "60"},
      {0.0001, "0.0001"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {0.0, "0"},
      {1e-5, "1e-05"},
      {123456.789, "123456.789"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(platform::formatJsonNumber(value), text) << value;
    // Parsing the text back must give the identical double, hence the exact comparison.
    EXPECT_EQ(std::strtod(platform::formatJsonNumber(value).c_str(), nullptr), value) << text;
  }
}

TEST(JsonEncoder, WritesFieldsInOrderAndLeavesAbsentOnesOut) {
  const Outer outer{3, std::nullopt, {{"a/b", 1.5}, {"c", std::nullopt}}, true};
  EXPECT_EQ(encodeText(outer), R"({"zeta":3,"items":[{"name":"a\/b","value":1.5},{"name":"c"}],"flag":true})");
  const Outer withAlpha{-1, 9, {}, false};
  EXPECT_EQ(encodeText(withAlpha), R"({"zeta":-1,"alpha":9,"items":[],"flag":false})");
}

TEST(JsonEncoder, EscapesQuotesBackslashesAndControlCharacters) {
  // The last two bytes are UTF-8 for é and must pass through unescaped.
  const Inner inner{std::string("q\"b\\s/\n\t\x01\x1f") + "\xc3\xa9", std::nullopt};
  EXPECT_EQ(encodeText(inner), "{\"name\":\"q\\\"b\\\\s\\/\\n\\t\\u0001\\u001f\xc3\xa9\"}");
}

TEST(JsonEncoder, NonFiniteNumberFailsTheWholeEncoding) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The first item is finite and comes before the bad one, so partial text must not be returned
    // either.
    const Outer outer{1, std::nullopt, {{"x", 1.0}, {"y", bad}}, false};
    EXPECT_EQ(encodeText(outer), std::nullopt);
  }
}

TEST(JsonWriter, UnbalancedNestingIsAFailure) {
  // finish is called with the object still open and a key lacking its value.
  platform::JsonWriter writer;
  writer.beginObject();
  writer.key("a");
  EXPECT_EQ(std::move(writer).finish(), std::nullopt);
}

}  // namespace
}  // namespace tessary
