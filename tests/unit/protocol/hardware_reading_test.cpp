/*
 * Checks the JSON form of a hardware reading in both directions, down to its temperature record
 * and its list of cluster frequencies. The writing tests compare whole strings or expect no
 * output. The reading test pairs each text with the reading it must give, or with none where it
 * must be refused. The last test feeds written text back to the reader, which ties the two halves
 * together.
 */
#include "protocol/hardware_reading.h"

#include <gtest/gtest.h>

#include <limits>

namespace tessary {
namespace {

// A template, so that a nested record can be encoded by itself as well as inside a full reading. A
// failed encoding gives a marker that no JSON text equals.
template <class T>
std::string written(const T& record) {
  Reply reply = platform::JsonEncoder().encode(record);
  return reply ? std::string(reply->begin(), reply->end()) : "<nothing>";
}

TEST(HardwareReading, WritesPresentFieldsOnlyInTableOrder) {
  // The frequencies key is written even for an empty list, while an absent temperature leaves no
  // key. The reader depends on this, since it refuses a text without frequencies.
  EXPECT_EQ(written(protocol::HardwareReading(std::nullopt)), R"({"frequencies":[]})");
  EXPECT_EQ(written(protocol::CPUTemperature(45.5, false)), R"({"celsius":45.5,"proximity":false})");
  EXPECT_EQ(written(protocol::CPUTemperature(40, true, false)), R"({"celsius":40,"proximity":true,"averaged":false})");
  EXPECT_EQ(written(protocol::CPUClusterFrequency("E", std::nullopt)), R"({"name":"E"})");
  EXPECT_EQ(written(protocol::CPUClusterFrequency("P/1", 3228.5)), R"({"name":"P\/1","megahertz":3228.5})");
  protocol::HardwareReading full(
      protocol::CPUTemperature(50.25, true, true),
      {protocol::CPUClusterFrequency("E", 972), protocol::CPUClusterFrequency("P", std::nullopt)}, 41.0, 30.5);
  EXPECT_EQ(
      written(full),
      R"({"temperature":{"celsius":50.25,"proximity":true,"averaged":true},)"
      R"("frequencies":[{"name":"E","megahertz":972},{"name":"P"}],"gpuTemperature":41,"batteryTemperature":30.5})");
}

TEST(HardwareReading, NonFiniteNumbersFailTheWrite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // The bad number stands in turn inside the temperature, in a list element and in the two
  // top-level temperatures. One in any of these places must fail the whole write.
  EXPECT_EQ(written(protocol::HardwareReading(protocol::CPUTemperature(nan, false))), "<nothing>");
  EXPECT_EQ(written(protocol::HardwareReading(std::nullopt, {protocol::CPUClusterFrequency("E", infinity)})),
            "<nothing>");
  EXPECT_EQ(written(protocol::HardwareReading(std::nullopt, {}, -infinity)), "<nothing>");
  EXPECT_EQ(written(protocol::HardwareReading(std::nullopt, {}, std::nullopt, nan)), "<nothing>");
}

TEST(HardwareReading, ReadsWhatTheFormatAllows) {
  struct Case {
    const char* text;
    std::optional<protocol::HardwareReading> expected;
  };
  // At the top only frequencies is required: null is refused there but reads as absent for the
  // other three keys. A temperature needs both celsius and proximity, and proximity must be a
  // boolean, not 1. Keys may come in another order, and -1.5e1 gives -15. The megahertz value 2^64
  // - 1 is read as a double, which rounds it to 2^64, just as the expected literal is rounded.
  const Case cases[] = {
      {R"({"frequencies":[]})", protocol::HardwareReading(std::nullopt)},
      {R"({"frequencies":[],"gpuTemperature":null})", protocol::HardwareReading(std::nullopt)},
      {R"({"frequencies":[],"temperature":null,"batteryTemperature":null,"other":[1,{}]})",
       protocol::HardwareReading(std::nullopt)},
      {R"({"temperature":{"celsius":40,"proximity":true},"frequencies":[]})",
       protocol::HardwareReading(protocol::CPUTemperature(40, true))},
      {R"({"temperature":{"proximity":false,"celsius":-1.5e1,"averaged":null},"frequencies":[]})",
       protocol::HardwareReading(protocol::CPUTemperature(-15, false))},
      {R"({"frequencies":[{"name":"E","megahertz":18446744073709551615},{"megahertz":null,"name":""}]})",
       protocol::HardwareReading(std::nullopt, {protocol::CPUClusterFrequency("E", 18446744073709551615.0),
                                                protocol::CPUClusterFrequency("", std::nullopt)})},
      {R"({"temperature":{"celsius":40,"proximity":true}})", std::nullopt},
      {R"({"frequencies":null})", std::nullopt},
      {R"({"frequencies":{}})", std::nullopt},
      {R"({"temperature":{"celsius":"40","proximity":true},"frequencies":[]})", std::nullopt},
      {R"({"temperature":{"celsius":40,"proximity":1},"frequencies":[]})", std::nullopt},
      {R"({"temperature":{"celsius":40},"frequencies":[]})", std::nullopt},
      {R"({"temperature":{"celsius":null,"proximity":true},"frequencies":[]})", std::nullopt},
      {R"({"temperature":{"celsius":40,"proximity":true,"averaged":0},"frequencies":[]})", std::nullopt},
      {R"({"temperature":true,"frequencies":[]})", std::nullopt},
      {R"({"frequencies":[{"megahertz":3}]})", std::nullopt},
      {R"({"frequencies":[{"name":3}]})", std::nullopt},
      {R"({"frequencies":[{"name":"E","megahertz":"3"}]})", std::nullopt},
      {R"({"frequencies":[null]})", std::nullopt},
      {R"({"frequencies":[],"gpuTemperature":false})", std::nullopt},
      {R"({"frequencies":[],"batteryTemperature":"30"})", std::nullopt},
      {R"([{"frequencies":[]}])", std::nullopt},
      {R"({"frequencies":[]} x)", std::nullopt},
      {R"({"frequencies":[],)", std::nullopt},
      {"{\"frequencies\":[{\"name\":\"\xFF\"}]}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol::HardwareReading::fromJson(c.text), c.expected) << c.text;
}

TEST(HardwareReading, AWrittenReadingReadsBackEqual) {
  // 0.1 and 0.3 have no exact binary form, so they come back equal only if enough digits are
  // written. The quotes and the newline in the names must be escaped on the way out and restored
  // on the way in.
  const protocol::HardwareReading readings[] = {
      protocol::HardwareReading(std::nullopt),
      protocol::HardwareReading(protocol::CPUTemperature(45.5, false)),
      protocol::HardwareReading(protocol::CPUTemperature(0.1, true, false),
                                {protocol::CPUClusterFrequency("E \"cluster\"", 0.3)}, -0.0, 1e300),
      protocol::HardwareReading(
          protocol::CPUTemperature(125.00390625, true, true),
          {protocol::CPUClusterFrequency("P", std::nullopt), protocol::CPUClusterFrequency("\xC3\xA9/\n", 1e-7)}),
  };
  for (const protocol::HardwareReading& reading : readings) {
    std::string text = written(reading);
    EXPECT_EQ(protocol::HardwareReading::fromJson(text), reading) << text;
  }
}

}  // namespace
}  // namespace tessary
