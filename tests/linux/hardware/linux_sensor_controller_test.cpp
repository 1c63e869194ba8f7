#include "platform/linux/linux_sensor_controller.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "daemon/hardware_measurement.h"
#include "hardware/smc_connection.h"
#include "hardware/temperature_reader.h"

namespace tessary::platform::linux_os {
namespace {

namespace fs = std::filesystem;
constexpr std::uint32_t tc0d = 0x54433044;
constexpr std::uint32_t tc0p = 0x54433050;

// A sysfs tree in a temporary directory; `files` maps relative paths to contents.
class SysfsTree {
 public:
  explicit SysfsTree(const std::map<std::string, std::string>& files) {
    std::string pattern = (fs::temp_directory_path() / "tessary-sysfs-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const auto& [path, content] : files) write(path, content);
  }
  ~SysfsTree() { fs::remove_all(root_); }
  void write(const std::string& path, const std::string& content) const {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary) << content;
  }
  std::string read(const std::string& path) const {
    std::ifstream in(root_ / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path path(const std::string& relative) const { return root_ / relative; }
  std::string root() const { return root_.string(); }

 private:
  fs::path root_;
};

// The bytes of a key as the controller gives them, or nothing when either exchange fails.
std::optional<std::vector<std::uint8_t>> keyBytes(SensorController& controller, std::uint32_t key) {
  auto connection = hardware::SMCConnection::open(controller);
  if (!connection) return std::nullopt;
  auto info = connection->call(9, key, 0);
  if (!info) return std::nullopt;
  auto read = connection->call(5, key, 0, info);
  if (!read) return std::nullopt;
  std::uint32_t size = loadLittleEndian<std::uint32_t>(*info, 28);
  return std::vector<std::uint8_t>(read->begin() + 48, read->begin() + 48 + size);
}

using Bytes2 = std::optional<std::vector<std::uint8_t>>;

TEST(LinuxSensorController, ServesTheCPUPackageSensorOfEachLayoutAsSp78) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    Bytes2 die;
    Bytes2 proximity;
  };
  const Case cases[] = {
      {"coretemp",
       {{"class/hwmon/hwmon3/name", "coretemp\n"},
        {"class/hwmon/hwmon3/temp1_label", "Core 0\n"},
        {"class/hwmon/hwmon3/temp1_input", "42500\n"},
        {"class/hwmon/hwmon3/temp7_label", "Package id 0\n"},
        {"class/hwmon/hwmon3/temp7_input", "45000\n"},
        {"class/hwmon/hwmon1/name", "acpitz\n"},
        {"class/hwmon/hwmon1/temp1_input", "99000\n"}},
       std::vector<std::uint8_t>{0x2D, 0x00},
       std::vector<std::uint8_t>{0x2A, 0x80}},
      {"coretemp, second package only",
       {{"class/hwmon/hwmon0/name", "coretemp\n"},
        {"class/hwmon/hwmon0/temp1_label", "Package id 1\n"},
        {"class/hwmon/hwmon0/temp1_input", "45000\n"}},
       std::nullopt,
       std::nullopt},
      {"coretemp under device/",
       {{"class/hwmon/hwmon0/device/name", "coretemp\n"},
        {"class/hwmon/hwmon0/device/temp1_label", "Package id 0\n"},
        {"class/hwmon/hwmon0/device/temp1_input", "-1000\n"}},
       std::vector<std::uint8_t>{0xFF, 0x00},
       std::nullopt},
      {"k10temp Tctl",
       {{"class/hwmon/hwmon0/name", "k10temp\n"},
        {"class/hwmon/hwmon0/temp1_label", "Tctl\n"},
        {"class/hwmon/hwmon0/temp1_input", "61250\n"}},
       std::vector<std::uint8_t>{0x3D, 0x40},
       std::nullopt},
      {"k10temp Tdie before Tctl",
       {{"class/hwmon/hwmon0/name", "k10temp\n"},
        {"class/hwmon/hwmon0/temp1_label", "Tctl\n"},
        {"class/hwmon/hwmon0/temp1_input", "70000\n"},
        {"class/hwmon/hwmon0/temp2_label", "Tdie\n"},
        {"class/hwmon/hwmon0/temp2_input", "50000\n"},
        {"class/hwmon/hwmon0/temp3_label", "Tccd1\n"},
        {"class/hwmon/hwmon0/temp3_input", "48000\n"}},
       std::vector<std::uint8_t>{0x32, 0x00},
       std::vector<std::uint8_t>{0x30, 0x00}},
      {"zenpower",
       {{"class/hwmon/hwmon4/name", "zenpower\n"},
        {"class/hwmon/hwmon4/temp1_label", "Tdie\n"},
        {"class/hwmon/hwmon4/temp1_input", "38250\n"}},
       std::vector<std::uint8_t>{0x26, 0x40},
       std::nullopt},
      {"thermal zone",
       {{"class/thermal/thermal_zone0/type", "acpitz\n"},
        {"class/thermal/thermal_zone0/temp", "27800\n"},
        {"class/thermal/thermal_zone1/type", "x86_pkg_temp\n"},
        {"class/thermal/thermal_zone1/temp", "51000\n"}},
       std::vector<std::uint8_t>{0x33, 0x00},
       std::nullopt},
      {"hwmon before thermal zone",
       {{"class/thermal/thermal_zone0/type", "x86_pkg_temp\n"},
        {"class/thermal/thermal_zone0/temp", "51000\n"},
        {"class/hwmon/hwmon0/name", "coretemp\n"},
        {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
        {"class/hwmon/hwmon0/temp1_input", "45000\n"}},
       std::vector<std::uint8_t>{0x2D, 0x00},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SysfsTree tree(c.files);
    auto controller = makeLinuxSensorController(tree.root());
    EXPECT_EQ(keyBytes(*controller, tc0d), c.die) << c.name;
    EXPECT_EQ(keyBytes(*controller, tc0p), c.proximity) << c.name;
  }
}

TEST(LinuxSensorController, ValuesAreReadFreshOnEveryReading) {
  SysfsTree tree({{"class/hwmon/hwmon0/name", "coretemp\n"},
                  {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
                  {"class/hwmon/hwmon0/temp1_input", "45500\n"}});
  auto controller = makeLinuxSensorController(tree.root());
  EXPECT_EQ(hardware::TemperatureReader::read(*controller).cpu, protocol::CPUTemperature(45.5, false));
  tree.write("class/hwmon/hwmon0/temp1_input", "130000\n");  // out of range, no proximity key
  EXPECT_EQ(hardware::TemperatureReader::read(*controller).cpu, std::nullopt);
}

TEST(LinuxSensorController, NoCPUSensorMeansNoService) {
  const std::map<std::string, std::string> trees[] = {
      {},
      {{"class/hwmon/hwmon0/name", "nvme\n"},
       {"class/hwmon/hwmon0/temp1_label", "Composite\n"},
       {"class/hwmon/hwmon0/temp1_input", "35000\n"},
       {"class/hwmon/hwmon1/name", "coretemp\n"},  // a label with no input file
       {"class/hwmon/hwmon1/temp1_label", "Package id 0\n"},
       {"class/thermal/thermal_zone0/type", "acpitz\n"},
       {"class/thermal/thermal_zone0/temp", "27800\n"},
       {"class/hwmon/hwmonX/name", "coretemp\n"}},
  };
  for (const auto& files : trees) {
    SysfsTree tree(files);
    auto controller = makeLinuxSensorController(tree.root());
    EXPECT_EQ(controller->matchingService("AppleSMC"), 0u);
    daemon::HardwareMeasurement measurement(*controller);
    JsonEncoder encoder;
    Reply reply = measurement.measure({0, false, encoder});
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::string(reply->begin(), reply->end()), R"({"frequencies":[]})");
  }
}

TEST(LinuxSensorController, UnreadableOrGarbageValuesFailTheExchange) {
  for (const char* value : {"hot\n", "", "45000 C\n", "99999999999999999999999\n", "0x10\n"}) {
    SysfsTree tree({{"class/hwmon/hwmon0/name", "coretemp\n"},
                    {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
                    {"class/hwmon/hwmon0/temp1_input", value}});
    auto controller = makeLinuxSensorController(tree.root());
    auto connection = hardware::SMCConnection::open(*controller);
    ASSERT_TRUE(connection) << value;
    auto info = connection->call(9, tc0d, 0);
    EXPECT_TRUE(info) << value;  // size and type are known without the value
    EXPECT_FALSE(connection->call(5, tc0d, 0, info)) << value;
    EXPECT_EQ(connection->temperature("TC0D"), std::nullopt) << value;
  }
  // An input that is a directory, or vanishes after the service was found.
  SysfsTree tree({{"class/hwmon/hwmon0/name", "coretemp\n"},
                  {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
                  {"class/hwmon/hwmon0/temp1_input/x", ""},
                  {"class/hwmon/hwmon1/name", "coretemp\n"},
                  {"class/hwmon/hwmon1/temp1_label", "Core 0\n"},
                  {"class/hwmon/hwmon1/temp1_input", "40000\n"}});
  auto controller = makeLinuxSensorController(tree.root());
  auto connection = hardware::SMCConnection::open(*controller);
  ASSERT_TRUE(connection);
  fs::remove(tree.path("class/hwmon/hwmon1/temp1_input"));
  EXPECT_EQ(connection->temperature("TC0D"), std::nullopt);
  EXPECT_EQ(connection->temperature("TC0P"), std::nullopt);
}

TEST(LinuxSensorController, RefusesMisshapenCallsAndUnknownHandles) {
  SysfsTree tree(
      {{"class/thermal/thermal_zone0/type", "x86_pkg_temp\n"}, {"class/thermal/thermal_zone0/temp", "51000\n"}});
  auto controller = makeLinuxSensorController(tree.root());
  EXPECT_EQ(controller->matchingService("IOPlatformExpertDevice"), 0u);
  ServiceObject service = controller->matchingService("AppleSMC");
  ASSERT_NE(service, 0u);
  ConnectionHandle connection = 0;
  EXPECT_NE(controller->open(service, 1, connection), serviceSuccess);
  ASSERT_EQ(controller->open(service, 0, connection), serviceSuccess);
  controller->release(service);
  EXPECT_NE(controller->open(service, 0, connection), serviceSuccess);  // released

  ParameterBlock request{};
  storeLittleEndian<std::uint32_t>(request, 0, tc0d);
  request[42] = 9;
  ParameterBlock reply{};
  std::size_t size = reply.size();
  EXPECT_EQ(controller->callStructMethod(connection, 2, request.data(), 80, reply.data(), size), serviceSuccess);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(reply, 32), 0x73703738u);
  for (auto [selector, inSize, outSize] : {std::tuple{3u, 80u, 80u}, {2u, 79u, 80u}, {2u, 80u, 79u}}) {
    size = outSize;
    EXPECT_NE(controller->callStructMethod(connection, selector, request.data(), inSize, reply.data(), size),
              serviceSuccess);
  }
  EXPECT_EQ(controller->close(connection), serviceSuccess);
  EXPECT_NE(controller->close(connection), serviceSuccess);
  size = 80;
  EXPECT_NE(controller->callStructMethod(connection, 2, request.data(), 80, reply.data(), size), serviceSuccess);
}

std::map<std::string, std::string> applesmcKey(const std::string& name, const std::string& type,
                                               const std::string& length, const std::string& data) {
  const std::string dir = "devices/platform/applesmc.768/";
  return {{dir + "key_count", "1\n"},
          {dir + "key_at_index", "7\n"},
          {dir + "key_at_index_name", name + "\n"},
          {dir + "key_at_index_type", type + "\n"},
          {dir + "key_at_index_data_length", length + "\n"},
          {dir + "key_at_index_data", data},
          // Ignored while the driver is there.
          {"class/hwmon/hwmon0/name", "coretemp\n"},
          {"class/hwmon/hwmon0/temp1_label", "Package id 0\n"},
          {"class/hwmon/hwmon0/temp1_input", "99000\n"}};
}

TEST(LinuxSensorController, ServesApplesmcKeysRaw) {
  {
    SysfsTree tree(applesmcKey("TC0D", "sp78", "2", std::string("\x2A\x80", 2)));
    auto controller = makeLinuxSensorController(tree.root());
    EXPECT_EQ(hardware::TemperatureReader::read(*controller).cpu, protocol::CPUTemperature(42.5, false));
    EXPECT_EQ(tree.read("devices/platform/applesmc.768/key_at_index"), "0");
    EXPECT_EQ(keyBytes(*controller, tc0p), std::nullopt);  // not in the driver's table
  }
  {
    SysfsTree tree(applesmcKey("TC0P", "flt ", "4", std::string("\x00\x00\x35\x42", 4)));
    auto controller = makeLinuxSensorController(tree.root());
    EXPECT_EQ(hardware::TemperatureReader::read(*controller).cpu, protocol::CPUTemperature(45.25, true));
  }
  {
    // A short type is padded with spaces; a non-temperature type is still served.
    SysfsTree tree(applesmcKey("FNum", "ui8", "1", "\x02"));
    auto controller = makeLinuxSensorController(tree.root());
    auto connection = hardware::SMCConnection::open(*controller);
    ASSERT_TRUE(connection);
    auto info = connection->call(9, hardware::SMCConnection::fourCC("FNum"), 0);
    ASSERT_TRUE(info);
    EXPECT_EQ(loadLittleEndian<std::uint32_t>(*info, 32), hardware::SMCConnection::fourCC("ui8 "));
    EXPECT_EQ(keyBytes(*controller, hardware::SMCConnection::fourCC("FNum")), std::vector<std::uint8_t>{0x02});
  }
}

TEST(LinuxSensorController, ConcurrentReadingsShareTheApplesmcTable) {
  SysfsTree tree(applesmcKey("TC0D", "sp78", "2", std::string("\x2A\x80", 2)));
  auto controller = makeLinuxSensorController(tree.root());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j)
        if (hardware::TemperatureReader::read(*controller).cpu != protocol::CPUTemperature(42.5, false))
          wrong.fetch_add(1);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

TEST(LinuxSensorController, GarbageApplesmcFilesFailTheExchange) {
  const std::string dir = "devices/platform/applesmc.768/";
  struct Case {
    const char* name;
    std::string file;
    std::string content;
  };
  const Case cases[] = {
      {"count", "key_count", "many\n"},
      {"huge count", "key_count", "99999999\n"},
      {"negative count", "key_count", "-1\n"},
      {"long name", "key_at_index_name", "TC0DX\n"},
      {"long type", "key_at_index_type", "sp78x\n"},
      {"length", "key_at_index_data_length", "two\n"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files = applesmcKey("TC0D", "sp78", "2", std::string("\x2A\x80", 2));
    files[dir + c.file] = c.content;
    SysfsTree tree(files);
    auto controller = makeLinuxSensorController(tree.root());
    auto connection = hardware::SMCConnection::open(*controller);
    ASSERT_TRUE(connection) << c.name;
    EXPECT_FALSE(connection->call(9, tc0d, 0)) << c.name;
    EXPECT_EQ(connection->temperature("TC0D"), std::nullopt) << c.name;
  }
  // Data that is not as long as the driver says: the read is refused, not padded.
  SysfsTree tree(applesmcKey("TC0D", "sp78", "2", std::string("\x2A\x80\x00", 3)));
  auto controller = makeLinuxSensorController(tree.root());
  EXPECT_EQ(keyBytes(*controller, tc0d), std::nullopt);
  // The data file unreadable (a directory).
  SysfsTree dirTree(applesmcKey("TC0D", "sp78", "2", ""));
  fs::remove(dirTree.path(dir + "key_at_index_data"));
  fs::create_directory(dirTree.path(dir + "key_at_index_data"));
  auto dirController = makeLinuxSensorController(dirTree.root());
  EXPECT_EQ(keyBytes(*dirController, tc0d), std::nullopt);
}

TEST(LinuxSensorController, ThisMachineAnswersAHardwareRequest) {
  auto controller = makeLinuxSensorController();
  daemon::HardwareMeasurement measurement(*controller);
  JsonEncoder encoder;
  Reply reply = measurement.measure({0, false, encoder});
  ASSERT_TRUE(reply);
  std::string text(reply->begin(), reply->end());
  std::optional<protocol::HardwareReading> reading = protocol::HardwareReading::fromJson(text);
  ASSERT_TRUE(reading) << text;
  EXPECT_TRUE(reading->frequencies.empty());
  ServiceObject service = controller->matchingService("AppleSMC");
  if (service == 0) {
    EXPECT_EQ(text, R"({"frequencies":[]})");
  } else {
    controller->release(service);
    if (reading->temperature()) {
      EXPECT_GE(reading->temperature()->celsius(), 0.0);
      EXPECT_LE(reading->temperature()->celsius(), 125.0);
    }
  }
}

}  // namespace
}  // namespace tessary::platform::linux_os
