#include "hardware/smc_connection.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/fake/fake_sensor_controller.h"

namespace tessary {
namespace {

using platform::ParameterBlock;
using platform::fake::FakeSensorController;
using platform::fake::FakeSMCKey;
using Layout = platform::ParameterBlockLayout;

constexpr std::uint32_t sp78 = 0x73703738;
constexpr std::uint32_t flt = 0x666C7420;
constexpr std::uint32_t tc0d = 0x54433044;

std::vector<std::uint8_t> floatBytes(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits >> 16),
          static_cast<std::uint8_t>(bits >> 24)};
}

TEST(SMCConnection, FourCCShiftsEachByteInFromTheRight) {
  const std::pair<const char*, std::uint32_t> cases[] = {{"TC0D", 0x54433044},  {"TC0P", 0x54433050},
                                                         {"sp78", 0x73703738},  {"flt ", 0x666C7420},
                                                         {"AB", 0x4142},        {"", 0},
                                                         {"XTC0D", 0x54433044}, {"abcdefgh", 0x65666768}};
  for (const auto& [key, code] : cases) EXPECT_EQ(hardware::SMCConnection::fourCC(key), code) << key;
}

TEST(SMCConnection, KeyInfoAndReadRequestsHoldExactlyTheirFields) {
  FakeSensorController controller;
  FakeSMCKey entry{sp78, 2, {0x2A, 0x80}};
  controller.setKey(tc0d, entry);
  auto connection = hardware::SMCConnection::open(controller);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->temperature("TC0D"), 42.5);

  std::vector<ParameterBlock> requests = controller.requests();
  ASSERT_EQ(requests.size(), 2u);
  ParameterBlock expectedInfo{};
  expectedInfo[0] = 0x44, expectedInfo[1] = 0x30, expectedInfo[2] = 0x43, expectedInfo[3] = 0x54;
  expectedInfo[42] = 9;
  EXPECT_EQ(requests[0], expectedInfo);
  ParameterBlock expectedRead = expectedInfo;
  expectedRead[28] = 2;
  expectedRead[42] = 5;
  EXPECT_EQ(requests[1], expectedRead);
}

TEST(SMCConnection, ReadRequestCopiesTheSizeFieldOfTheKeyInfoReplyUnchanged) {
  ParameterBlock info{};
  for (std::size_t i = 0; i < info.size(); ++i) info[i] = static_cast<std::uint8_t>(0xA0 + i);
  ParameterBlock request = hardware::SMCBlocks::makeRequest(5, tc0d, 0x01020304, info);
  ParameterBlock expected{};
  storeLittleEndian<std::uint32_t>(expected, 0, tc0d);
  expected[28] = 0xA0 + 28, expected[29] = 0xA0 + 29, expected[30] = 0xA0 + 30, expected[31] = 0xA0 + 31;
  expected[42] = 5;
  expected[44] = 4, expected[45] = 3, expected[46] = 2, expected[47] = 1;
  EXPECT_EQ(request, expected);
}

TEST(SMCConnection, DecodesSp78BigEndianAndFltLittleEndian) {
  struct Case {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    std::optional<double> value;
  };
  const float infinity = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {sp78, {0x2A, 0x80}, 42.5},
      {sp78, {0xFF, 0x00}, -1.0},
      {sp78, {0x80, 0x00}, -128.0},
      {sp78, {0x7F, 0xFF}, 127.99609375},
      {sp78, {0x7D, 0x01}, 125.00390625},
      {flt, {0x00, 0x00, 0x35, 0x42}, 45.25},
      {flt, floatBytes(0.1f), static_cast<double>(0.1f)},  // widened, not rounded to 0.1
      {flt, floatBytes(infinity), std::nullopt},
      {flt, floatBytes(-infinity), std::nullopt},
      {flt, floatBytes(std::numeric_limits<float>::quiet_NaN()), std::nullopt},
      {flt, {0x00, 0x00}, std::nullopt},
      {sp78, {0x2A, 0x80, 0x00, 0x00}, std::nullopt},
      {sp78, {0x2A}, std::nullopt},
      {0x75693820 /* "ui8 " */, {0x2A}, std::nullopt},
      {0x66707365 /* "fpe2" */, {0x2A, 0x80}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hardware::SMCBlocks::decodeTemperature(c.type, c.bytes), c.value)
        << std::hex << c.type << " size " << c.bytes.size();
    // The same through the two exchanges of a real connection.
    FakeSensorController controller;
    controller.setKey(tc0d, c.type, c.bytes);
    auto connection = hardware::SMCConnection::open(controller);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->temperature("TC0D"), c.value);
  }
}

TEST(SMCConnection, SizeZeroOrAbove32SendsNoRead) {
  for (std::uint32_t size : {0u, 33u, 0xFFFFFFFFu, 0x100u}) {
    FakeSensorController controller;
    controller.setKey(tc0d, FakeSMCKey{sp78, size, {0x2A, 0x80}});
    auto connection = hardware::SMCConnection::open(controller);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->temperature("TC0D"), std::nullopt) << size;
    EXPECT_EQ(controller.requests().size(), 1u) << size;
  }
}

TEST(SMCConnection, Size32ReadsBytes48To79OfTheReply) {
  FakeSensorController controller;
  std::vector<std::uint8_t> data(32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  controller.setKey(tc0d, 0x63683332 /* "ch32" */, data);
  auto connection = hardware::SMCConnection::open(controller);
  ASSERT_TRUE(connection);
  auto info = connection->call(9, tc0d, 0);
  ASSERT_TRUE(info);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, 28), 32u);
  auto read = connection->call(5, tc0d, 0, info);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), read->begin() + 48));
  // No temperature type has 32 bytes, but the read goes out.
  EXPECT_EQ(connection->temperature("TC0D"), std::nullopt);
  EXPECT_EQ(controller.requests().size(), 4u);
}

TEST(SMCConnection, AnyFailedExchangeGivesNothing) {
  struct Case {
    const char* name;
    FakeSMCKey key;
    platform::ServiceStatus status;
    std::optional<std::size_t> replySize;
  };
  const Case cases[] = {
      {"info result 1", {sp78, 2, {0x2A, 0x80}, 1, 0}, 0, std::nullopt},
      {"info result 0xFF", {sp78, 2, {0x2A, 0x80}, 0xFF, 0}, 0, std::nullopt},
      {"read result 0x84", {sp78, 2, {0x2A, 0x80}, 0, 0x84}, 0, std::nullopt},
      {"status error", {sp78, 2, {0x2A, 0x80}}, platform::serviceError, std::nullopt},
      {"short reply", {sp78, 2, {0x2A, 0x80}}, 0, 79},
      {"empty reply", {sp78, 2, {0x2A, 0x80}}, 0, 0},
  };
  for (const Case& c : cases) {
    FakeSensorController controller;
    controller.setKey(tc0d, c.key);
    controller.callStatus = c.status;
    controller.replySize = c.replySize;
    auto connection = hardware::SMCConnection::open(controller);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->temperature("TC0D"), std::nullopt) << c.name;
    // The failing command itself gives nothing, whatever else the reply holds.
    const std::uint8_t command = c.key.readResult != 0 ? 5 : 9;
    EXPECT_EQ(connection->call(command, tc0d, 0), std::nullopt) << c.name;
  }
  FakeSensorController controller;  // a key the controller does not know
  auto connection = hardware::SMCConnection::open(controller);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->temperature("TC0D"), std::nullopt);
}

TEST(SMCConnection, OpenReleasesTheServiceOnEveryPathAndClosesExactlyOnce) {
  {
    FakeSensorController controller;
    controller.serviceExists = false;
    EXPECT_FALSE(hardware::SMCConnection::open(controller));
    EXPECT_EQ(controller.counts().releases, 0);  // nothing to release
  }
  {
    FakeSensorController controller;
    controller.openStatus = platform::serviceError;
    EXPECT_FALSE(hardware::SMCConnection::open(controller));
    auto counts = controller.counts();
    EXPECT_EQ(counts.releases, 1);
    EXPECT_EQ(counts.heldServices, 0);
    EXPECT_EQ(counts.closes + counts.badCloses, 0);
  }
  {
    FakeSensorController controller;
    {
      auto connection = hardware::SMCConnection::open(controller);
      ASSERT_TRUE(connection);
      EXPECT_EQ(controller.counts().heldServices, 0);
      EXPECT_EQ(controller.counts().openConnections, 1);
      hardware::SMCConnection moved(std::move(*connection));
      connection.reset();  // the moved-from owner closes nothing
      EXPECT_EQ(controller.counts().openConnections, 1);
    }
    auto counts = controller.counts();
    EXPECT_EQ(counts.opens, 1);
    EXPECT_EQ(counts.closes, 1);
    EXPECT_EQ(counts.badCloses, 0);
    EXPECT_EQ(counts.badReleases, 0);
  }
}

}  // namespace
}  // namespace tessary
