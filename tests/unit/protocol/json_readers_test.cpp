// The client's JSON readers: the text must be JSON, and a key a reader does not name is
// passed over whatever it holds, however deep and however large.
#include <gtest/gtest.h>

#include <string>

#include "client/json_text.h"
#include "protocol/energy_report.h"
#include "protocol/hardware_reading.h"
#include "protocol/json_check.h"

namespace tessary {
namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string nested(std::size_t depth, const std::string& inner) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += "]}";
  return text;
}

const std::string hugeInteger = "-" + std::string(400, '9');

// What each reader gives for an energy reply and a hardware reply that carry `unknown` under
// an unknown key at the top and inside a record. The indented form grows with the square of
// the depth, so it is only asked for shallow values.
void expectIgnored(const std::string& unknown, bool shallow) {
  const std::string energy = R"({"x":)" + unknown + R"(,"processes":[{"id":4,"name":"n","energyImpact":1.5,"y":)" +
                             unknown + R"(}],"seconds":2})";
  const std::optional<protocol::EnergyReport> report = protocol::EnergyReport::fromJson(energy);
  ASSERT_TRUE(report) << unknown.substr(0, 80);
  ASSERT_TRUE(report->processes);
  ASSERT_EQ(report->processes->size(), 1u);
  EXPECT_EQ((*report->processes)[0].id, 4);
  EXPECT_EQ((*report->processes)[0].energyImpact, 1.5);
  EXPECT_EQ(report->seconds, 2.0);

  const std::string hardware = R"({"x":)" + unknown + R"(,"temperature":{"celsius":50,"proximity":true,"y":)" +
                               unknown + R"(},"frequencies":[{"name":"c","z":)" + unknown + R"(}]})";
  const std::optional<protocol::HardwareReading> reading = protocol::HardwareReading::fromJson(hardware);
  ASSERT_TRUE(reading) << unknown.substr(0, 80);
  ASSERT_TRUE(reading->temperature());
  EXPECT_EQ(reading->temperature()->celsius(), 50.0);
  ASSERT_EQ(reading->frequencies.size(), 1u);
  EXPECT_EQ(reading->frequencies[0].name(), "c");

  EXPECT_TRUE(client::isJsonObject(bytesOf(energy)));
  EXPECT_TRUE(client::isJsonObject(bytesOf(hardware)));
  if (!shallow) return;
  const std::optional<std::string> pretty = client::prettyJson(bytesOf(hardware));
  ASSERT_TRUE(pretty);
  if (unknown.find(hugeInteger) != std::string::npos) {
    EXPECT_NE(pretty->find(hugeInteger), std::string::npos) << "numbers are copied as written";
  }
}

TEST(JsonReaders, IgnoreUnknownKeysWhateverTheyHold) {
  expectIgnored(nested(100000, "1"), false);  // far past any parser's default depth
  expectIgnored(hugeInteger, true);           // beyond 64 bits, and beyond a double's range
  expectIgnored(nested(20, hugeInteger + "e99999"), true);
  expectIgnored(R"({"processes":7,"id":"x","celsius":null,"frequencies":{}})", true);  // names of other records
}

// Skipping a value never means not checking it: text that is not JSON is refused wherever it stands.
TEST(JsonReaders, RefuseWhatIsNotJson) {
  const std::string refused[] = {
      "",
      R"({"x":[1 2]})",
      R"({"x":[1,]})",
      R"({"x":{"a"}})",
      R"({"x":{"a":1,}})",
      R"({"x":01})",
      R"({"x":1.})",
      R"({"x":.5})",
      R"({"x":1e})",
      R"({"x":-})",
      R"({"x":+1})",
      R"({"x":tru})",
      R"({"x":"\q"})",
      R"({"x":"\u12G4"})",
      "{\"x\":\"a\tb\"}",  // a raw control character
      "{\"x\":\"\xff\"}",
      R"({"x":"open})",
      nested(1000, "1") + "]",
      R"({"x":[}])",
      R"({} {})",
      R"({}x)",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(protocol::isJsonText(text)) << text.substr(0, 80);
    EXPECT_FALSE(protocol::EnergyReport::fromJson(text)) << text.substr(0, 80);
    EXPECT_FALSE(protocol::HardwareReading::fromJson(text)) << text.substr(0, 80);
    EXPECT_FALSE(client::isJsonObject(bytesOf(text))) << text.substr(0, 80);
  }
  const std::string accepted[] = {
      " {} ",   R"({"":[[],{},[{}]],"b":[true,false,null,-0,0.5e-3,1E+2,"\"\\\/\b\f\n\r\t\u00e9"]})", "[1]", "\"s\"",
      "-1.5e7",
  };
  for (const std::string& text : accepted) EXPECT_TRUE(protocol::isJsonText(text)) << text;
  EXPECT_FALSE(protocol::isJsonObjectText("[1]"));
  EXPECT_TRUE(protocol::isJsonObjectText(" {}"));
}

}  // namespace
}  // namespace tessary
