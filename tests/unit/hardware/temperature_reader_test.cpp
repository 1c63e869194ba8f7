/*
 * Drives the temperature reader against a fake sensor controller and checks which key it answers
 * from, how it behaves on failure and whether it returns what it took. A test loads keys or error
 * codes into the fake, calls read and compares the value, then inspects the fake's request log and
 * its counts of opens, closes and held services. The last test goes one layer up, through the
 * hardware measurement, and compares the JSON text of the reply.
 */
#include "hardware/temperature_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "daemon/hardware_measurement.h"
#include "platform/fake/fake_sensor_controller.h"

namespace tessary {
namespace {

using platform::fake::FakeSensorController;

constexpr std::uint32_t sp78 = 0x73703738;
constexpr std::uint32_t flt = 0x666C7420;
constexpr std::uint32_t tc0d = 0x54433044;
constexpr std::uint32_t tc0p = 0x54433050;

// An sp78 value as its two big-endian bytes (exact for multiples of 1/256).
std::vector<std::uint8_t> sp78Bytes(double celsius) {
  // Scaling by 256 and going through int16_t keeps the sign in two's complement: 45.5 becomes
  // 11648, bytes 0x2D 0x80, and -1.0 becomes -256, bytes 0xFF 0x00. Values must lie from -128 to
  // just under 128 to fit.
  auto raw = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(celsius * 256)));
  return {static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw)};
}

// Shared final check that a read left nothing behind, whichever way it ended. Bad closes and
// releases must be zero as well, since equal totals of opens and closes don't show that each close
// matched its own open.
void expectAllGivenBack(const FakeSensorController& controller) {
  auto counts = controller.counts();
  EXPECT_EQ(counts.openConnections, 0);
  EXPECT_EQ(counts.heldServices, 0);
  EXPECT_EQ(counts.opens, counts.closes);
  EXPECT_EQ(counts.badCloses + counts.badReleases, 0);
}

TEST(TemperatureReader, ChoosesTheDieKeyThenTheProximityKey) {
  struct Case {
    std::optional<double> die;
    std::optional<double> proximity;
    std::optional<protocol::CPUTemperature> expected;
    bool readsProximity;
  };
  // The cases pin an accepted range of 0 to 125 inclusive for both keys. 125.00390625 and
  // -0.00390625 lie one sp78 step (1/256) outside it, so a die value of 125.00390625 gives way to
  // the proximity value 50, while 127 with -0.00390625 leaves no temperature.
  const Case cases[] = {
      {45.5, 50.0, protocol::CPUTemperature(45.5, false), false},
      {0.0, 50.0, protocol::CPUTemperature(0.0, false), false},
      {125.0, 50.0, protocol::CPUTemperature(125.0, false), false},
      {125.00390625, 50.0, protocol::CPUTemperature(50.0, true), true},
      {-1.0, 50.0, protocol::CPUTemperature(50.0, true), true},
      {std::nullopt, 38.25, protocol::CPUTemperature(38.25, true), true},
      {std::nullopt, 125.0, protocol::CPUTemperature(125.0, true), true},
      {std::nullopt, std::nullopt, std::nullopt, true},
      {-1.0, 125.00390625, std::nullopt, true},
      {127.0, -0.00390625, std::nullopt, true},
  };
  for (const Case& c : cases) {
    FakeSensorController controller;
    if (c.die) controller.setKey(tc0d, sp78, sp78Bytes(*c.die));
    if (c.proximity) controller.setKey(tc0p, sp78, sp78Bytes(*c.proximity));
    hardware::Temperatures result = hardware::TemperatureReader::read(controller);
    EXPECT_EQ(result.cpu, c.expected) << c.die.value_or(-999) << " / " << c.proximity.value_or(-999);
    EXPECT_FALSE(result.gpu);
    EXPECT_FALSE(result.battery);
    if (result.cpu) {
      EXPECT_FALSE(result.cpu->averaged);
    }
    // The proximity key may be requested only when the die value is absent or out of range, so a
    // needless second exchange fails here even if the temperature is right.
    EXPECT_EQ(controller.requestsFor(tc0p).empty(), !c.readsProximity);
    expectAllGivenBack(controller);
  }
}

TEST(TemperatureReader, FloatKeysArePassedOnAsDecoded) {
  FakeSensorController controller;
  // These bytes are little-endian, unlike sp78: taken as 0x42350000 they are the float 45.25.
  controller.setKey(tc0d, flt, {0x00, 0x00, 0x35, 0x42});
  EXPECT_EQ(hardware::TemperatureReader::read(controller).cpu, protocol::CPUTemperature(45.25, false));
}

TEST(TemperatureReader, NoServiceOrFailedOpenGivesNothingAndReadsNoKey) {
  for (bool serviceExists : {false, true}) {
    FakeSensorController controller;
    controller.setKey(tc0d, sp78, sp78Bytes(45.5));
    controller.serviceExists = serviceExists;
    // Set on both passes, but it matters on the second: there the service is found and the open
    // fails, so the service must still be released without a key being asked for.
    controller.openStatus = platform::serviceError;
    EXPECT_EQ(hardware::TemperatureReader::read(controller), hardware::Temperatures());
    EXPECT_TRUE(controller.requests().empty());
    expectAllGivenBack(controller);
  }
}

TEST(TemperatureReader, FailedExchangesStillCloseTheConnection) {
  FakeSensorController controller;
  controller.setKey(tc0d, sp78, sp78Bytes(45.5));
  // The connection opens but the exchanges on it fail, so read has to close it on the error path;
  // the single open shows that it got that far.
  controller.callStatus = platform::serviceError;
  EXPECT_EQ(hardware::TemperatureReader::read(controller), hardware::Temperatures());
  EXPECT_EQ(controller.counts().opens, 1);
  expectAllGivenBack(controller);
}

TEST(TemperatureReader, ConcurrentReadsEachUseTheirOwnConnection) {
  FakeSensorController controller;
  controller.setKey(tc0d, sp78, sp78Bytes(45.5));
  // Mismatches are tallied in an atomic and checked after the joins. An absent temperature counts
  // as wrong too, since an empty optional never equals a value.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j)
        if (hardware::TemperatureReader::read(controller).cpu != protocol::CPUTemperature(45.5, false))
          wrong.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // 8 threads with 50 reads each make 400 opens; a connection shared or kept between reads would
  // give fewer.
  EXPECT_EQ(controller.counts().opens, 400);
  expectAllGivenBack(controller);
}

// Runs one measurement and returns its reply as text. The marker keeps a missing reply apart from
// an empty one.
std::string measure(FakeSensorController& controller) {
  daemon::HardwareMeasurement measurement(controller);
  platform::JsonEncoder encoder;
  Reply reply = measurement.measure(service::MeasurementRequest{501, false, encoder});
  if (!reply) return "<nothing>";
  return std::string(reply->begin(), reply->end());
}

TEST(HardwareMeasurement, WritesTheReadingWithAnEmptyFrequencyList) {
  FakeSensorController die;
  die.setKey(tc0d, sp78, sp78Bytes(45.5));
  EXPECT_EQ(measure(die), R"({"temperature":{"celsius":45.5,"proximity":false},"frequencies":[]})");

  FakeSensorController proximity;
  proximity.setKey(tc0p, sp78, sp78Bytes(50.25));
  EXPECT_EQ(measure(proximity), R"({"temperature":{"celsius":50.25,"proximity":true},"frequencies":[]})");

  // Without a sensor service the temperature member is left out rather than written as null, and a
  // reply still comes.
  FakeSensorController none;
  none.serviceExists = false;
  EXPECT_EQ(measure(none), R"({"frequencies":[]})");
}

}  // namespace
}  // namespace tessary
