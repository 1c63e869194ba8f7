// libtessary-client through its C and C++ APIs, against a scripted stand-in service: replies
// decoded into records with their owners, every failure as one error kind with its sentence,
// rates, and one client shared by several threads.
#include <gtest/gtest.h>
#include <tessary/client.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tessary/client.hpp>
#include <thread>
#include <vector>

#include "../client/fake_service.h"
#include "protocol/counter_snapshot.h"
#include "system/clock_ticks.h"

namespace tessary {
namespace {

using testing::FakeService;
using testing::ServiceEnd;

// This process's start as the daemon would report it.
std::uint64_t ownStart() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;  // fields 3..21; the next is the start
  std::uint64_t ticks = 0;
  fields >> ticks;
  return system::clockTicksToNanoseconds(ticks);
}

protocol::CounterSnapshot snapshot(std::uint64_t time, std::uint64_t cpu) {
  protocol::CounterSnapshot result;
  result.time = time;
  protocol::ProcessCounters self;
  self.id = getpid();
  self.start = ownStart();
  self.name = "capi_test";
  self.executableName = "linux_capi_test";
  self.cpuNanoseconds = cpu;
  self.memory = 4096;
  self.diskBytes = 100;
  // The same pid with another start: a process that had this pid before, whose owner is unknown.
  protocol::ProcessCounters earlier = self;
  earlier.start = self.start + 1;
  earlier.executableName.reset();
  earlier.memory.reset();
  protocol::ProcessCounters gone;
  gone.id = 0x7ffffff0;
  gone.start = 1;
  gone.name = "gone";
  result.processes = {self, earlier, gone};
  return result;
}

std::string text(const char* json) { return json; }
Bytes bytesOf(const std::string& json) { return {json.begin(), json.end()}; }

// Answers every call until the client goes: version 7, uninstall `removed`, and per
// operation the reply `collect` gives (nothing for an operation it does not know).
void serve(ServiceEnd& end, bool removed, const std::function<Reply(const std::string&)>& collect) {
  if (!end.handshake()) return;
  while (std::optional<protocol::Call> call = end.readCall(std::chrono::seconds(10))) {
    if (std::holds_alternative<protocol::VersionCall>(call->body)) {
      end.send(protocol::encodeIntegerReply(call->id, 7));
    } else if (std::holds_alternative<protocol::UninstallCall>(call->body)) {
      end.send(protocol::encodeBooleanReply(call->id, removed));
    } else if (const auto* collectCall = std::get_if<protocol::CollectCall>(&call->body)) {
      end.send(protocol::encodeCollectReply(call->id, collect(collectCall->operationName)));
    }
  }
}

Reply measurements(const std::string& operation) {
  if (operation == "counters") return snapshot(1'000'000'000, 500'000'000).encoded();
  if (operation == "energy") return bytesOf("{}");
  if (operation == "energyFrequent") {
    return bytesOf(
        R"({"processes":[{"id":11,"name":"kworker","energyImpact":0.5},{"id":12,"name":"idle"}],"seconds":5.5})");
  }
  if (operation == "hardware") {
    return bytesOf(
        R"({"temperature":{"celsius":41.5,"proximity":true},"frequencies":[{"name":"P","megahertz":2400},{"name":"E"}],"gpuTemperature":50})");
  }
  return std::nullopt;
}

// Points the library at the stand-in for one test (the test build honours TESSARY_SOCKET).
class CApi : public ::testing::Test {
 protected:
  void use(const FakeService& service) {
    ASSERT_TRUE(service.bound());
    setenv("TESSARY_SOCKET", service.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("TESSARY_SOCKET"); }

  tessary_client* connect() {
    tessary_client* client = nullptr;
    tessary_error* error = tessary_connect(2000, &client);
    EXPECT_EQ(error, nullptr) << tessary_error_message(error);
    tessary_error_free(error);
    return client;
  }
};

TEST_F(CApi, CountersAreRecordsWithTheOwnerOfEachLiveInstance) {
  FakeService service([](ServiceEnd& end) { serve(end, false, measurements); });
  use(service);
  tessary_client* client = connect();
  ASSERT_NE(client, nullptr);

  std::int64_t version = 0;
  ASSERT_EQ(tessary_get_version(client, TESSARY_DEFAULT_TIMEOUT, &version), nullptr);
  EXPECT_EQ(version, 7);

  tessary_counters* counters = nullptr;
  ASSERT_EQ(tessary_get_counters(client, TESSARY_DEFAULT_TIMEOUT, &counters), nullptr);
  EXPECT_EQ(tessary_counters_time_ns(counters), 1'000'000'000u);
  ASSERT_EQ(tessary_counters_count(counters), 3u);
  EXPECT_EQ(tessary_counters_get(counters, 3), nullptr);

  const tessary_process& self = *tessary_counters_get(counters, 0);
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.present & TESSARY_HAS_OWNER, TESSARY_HAS_OWNER);
  EXPECT_EQ(self.owner_uid, geteuid());
  EXPECT_EQ(text(self.name), "capi_test");
  EXPECT_EQ(text(self.executable_name), "linux_capi_test");
  EXPECT_EQ(self.present & (TESSARY_HAS_CPU | TESSARY_HAS_FOOTPRINT | TESSARY_HAS_DISK | TESSARY_HAS_GPU),
            TESSARY_HAS_CPU | TESSARY_HAS_FOOTPRINT | TESSARY_HAS_DISK);
  EXPECT_EQ(self.cpu_nanoseconds, 500'000'000u);
  EXPECT_EQ(self.footprint_bytes, 4096u);
  EXPECT_EQ(self.disk_bytes, 100u);

  // The pid is ours but the start is not: the owner of whoever has the pid now is not given.
  const tessary_process& earlier = *tessary_counters_get(counters, 1);
  EXPECT_EQ(earlier.pid, getpid());
  EXPECT_EQ(earlier.present & (TESSARY_HAS_OWNER | TESSARY_HAS_FOOTPRINT), 0u);
  EXPECT_EQ(earlier.executable_name, nullptr);
  EXPECT_EQ(tessary_counters_get(counters, 2)->present & TESSARY_HAS_OWNER, 0u);
  tessary_counters_free(counters);
  tessary_disconnect(client);
}

TEST_F(CApi, EnergyAndHardwareAreDecoded) {
  FakeService service([](ServiceEnd& end) { serve(end, false, measurements); });
  use(service);
  tessary_client* client = connect();
  ASSERT_NE(client, nullptr);

  tessary_energy* energy = nullptr;
  ASSERT_EQ(tessary_get_energy(client, 0, TESSARY_DEFAULT_TIMEOUT, &energy), nullptr);
  EXPECT_EQ(tessary_energy_has_report(energy), 0);  // "{}": no report yet
  EXPECT_EQ(tessary_energy_count(energy), 0u);
  tessary_energy_free(energy);

  ASSERT_EQ(tessary_get_energy(client, 1, TESSARY_DEFAULT_TIMEOUT, &energy), nullptr);
  EXPECT_EQ(tessary_energy_has_report(energy), 1);
  double seconds = 0;
  EXPECT_EQ(tessary_energy_seconds(energy, &seconds), 1);
  EXPECT_DOUBLE_EQ(seconds, 5.5);
  ASSERT_EQ(tessary_energy_count(energy), 2u);
  EXPECT_EQ(tessary_energy_get(energy, 0)->pid, 11);
  EXPECT_EQ(text(tessary_energy_get(energy, 0)->name), "kworker");
  EXPECT_DOUBLE_EQ(tessary_energy_get(energy, 0)->energy_impact, 0.5);
  EXPECT_EQ(tessary_energy_get(energy, 1)->present & TESSARY_HAS_ENERGY_IMPACT, 0u);
  tessary_energy_free(energy);

  tessary_hardware* hardware = nullptr;
  ASSERT_EQ(tessary_get_hardware(client, TESSARY_DEFAULT_TIMEOUT, &hardware), nullptr);
  EXPECT_EQ(hardware->present & (TESSARY_HAS_CPU_TEMPERATURE | TESSARY_HAS_AVERAGED | TESSARY_HAS_GPU_TEMPERATURE |
                                 TESSARY_HAS_BATTERY_TEMPERATURE),
            TESSARY_HAS_CPU_TEMPERATURE | TESSARY_HAS_GPU_TEMPERATURE);
  EXPECT_DOUBLE_EQ(hardware->cpu_temperature_celsius, 41.5);
  EXPECT_EQ(hardware->cpu_temperature_proximity, 1);
  EXPECT_DOUBLE_EQ(hardware->gpu_temperature_celsius, 50);
  ASSERT_EQ(hardware->frequency_count, 2u);
  EXPECT_EQ(text(tessary_hardware_frequency(hardware, 0)->name), "P");
  EXPECT_DOUBLE_EQ(tessary_hardware_frequency(hardware, 0)->megahertz, 2400);
  EXPECT_EQ(tessary_hardware_frequency(hardware, 1)->present & TESSARY_HAS_MEGAHERTZ, 0u);
  EXPECT_EQ(tessary_hardware_frequency(hardware, 2), nullptr);
  tessary_hardware_free(hardware);
  tessary_disconnect(client);
}

TEST_F(CApi, RatesComeFromTwoSnapshotsAndKeepTheOwner) {
  const Bytes first = snapshot(1'000'000'000, 500'000'000).encoded();
  const Bytes second = snapshot(3'000'000'000, 1'500'000'000).encoded();
  tessary_counters *earlier = nullptr, *later = nullptr;
  ASSERT_EQ(tessary_counters_decode(first.data(), first.size(), &earlier), nullptr);
  ASSERT_EQ(tessary_counters_decode(second.data(), second.size(), &later), nullptr);

  tessary_rates* rates = nullptr;
  ASSERT_EQ(tessary_compute_rates(earlier, later, &rates), nullptr);
  ASSERT_EQ(tessary_rates_count(rates), 3u);
  const tessary_rate& self = *tessary_rates_get(rates, 0);
  EXPECT_EQ(self.pid, getpid());
  EXPECT_EQ(self.owner_uid, geteuid());
  EXPECT_EQ(text(self.executable_name), "linux_capi_test");
  EXPECT_DOUBLE_EQ(self.cpu_percent, 50.0);  // 1 s of CPU over 2 s
  EXPECT_DOUBLE_EQ(self.disk_bytes_per_second, 0.0);
  EXPECT_EQ(self.footprint_bytes, 4096u);
  EXPECT_EQ(self.present & TESSARY_HAS_GPU, 0u);
  EXPECT_EQ(tessary_rates_get(rates, 1)->present & TESSARY_HAS_OWNER, 0u);
  tessary_rates_free(rates);

  // Reversed, the later snapshot is not later: no rates, and no error.
  ASSERT_EQ(tessary_compute_rates(later, earlier, &rates), nullptr);
  EXPECT_EQ(tessary_rates_count(rates), 0u);
  tessary_rates_free(rates);
  tessary_counters_free(earlier);
  tessary_counters_free(later);
}

// Each failure: its kind, and a sentence a person can act on.
TEST_F(CApi, EveryFailureIsOneErrorKindWithItsSentence) {
  struct Case {
    const char* what;
    std::function<tessary_error*()> call;
    tessary_error_kind kind;
    const char* message;  // a part of the sentence
  };
  FakeService closesAtOnce([](ServiceEnd&) {});
  FakeService declines([](ServiceEnd& end) { serve(end, false, [](const std::string&) { return Reply(); }); });
  FakeService garbles(
      [](ServiceEnd& end) { serve(end, true, [](const std::string&) { return Reply(bytesOf("not a snapshot")); }); });
  std::vector<tessary_client*> clients;
  const auto connectedTo = [&](const FakeService& service) {
    use(service);
    clients.push_back(connect());
    return clients.back();
  };
  tessary_client* declining = connectedTo(declines);
  tessary_client* garbling = connectedTo(garbles);
  ASSERT_NE(declining, nullptr);
  ASSERT_NE(garbling, nullptr);
  tessary_counters* counters = nullptr;
  tessary_client* client = nullptr;
  std::int64_t version = 0;

  const std::vector<Case> cases{
      {"no service",
       [&] {
         setenv("TESSARY_SOCKET", "/nonexistent/socket", 1);
         return tessary_connect(500, &client);
       },
       TESSARY_ERROR_NO_SERVICE, "no service at /nonexistent/socket (no socket there)"},
      {"closed before the challenge",
       [&] {
         use(closesAtOnce);
         return tessary_connect(2000, &client);
       },
       TESSARY_ERROR_NOT_ADMITTED, "not admitted by the service"},
      {"a reply of nothing", [&] { return tessary_get_counters(declining, 2000, &counters); }, TESSARY_ERROR_NO_DATA,
       "no data"},
      {"an unreadable reply", [&] { return tessary_get_counters(garbling, 2000, &counters); }, TESSARY_ERROR_PROTOCOL,
       "cannot read"},
      {"an uninstall answered false", [&] { return tessary_uninstall(declining, 2000); }, TESSARY_ERROR_DECLINED,
       "only root and members of its administrators' group"},
      {"no client", [&] { return tessary_get_version(nullptr, 0, &version); }, TESSARY_ERROR_INVALID_ARGUMENT,
       "invalid argument"},
      {"a negative timeout", [&] { return tessary_get_version(declining, -1, &version); },
       TESSARY_ERROR_INVALID_ARGUMENT, "negative timeout"},
      {"undecodable bytes", [&] { return tessary_counters_decode("abc", 3, &counters); }, TESSARY_ERROR_PROTOCOL,
       "cannot read"},
  };
  for (const Case& each : cases) {
    tessary_error* error = each.call();
    ASSERT_NE(error, nullptr) << each.what;
    EXPECT_EQ(tessary_error_get_kind(error), each.kind) << each.what;
    EXPECT_NE(text(tessary_error_message(error)).find(each.message), std::string::npos)
        << each.what << ": " << tessary_error_message(error);
    tessary_error_free(error);
  }
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(counters, nullptr);
  EXPECT_EQ(tessary_uninstall(garbling, 2000), nullptr);  // answered true
  for (tessary_client* each : clients) tessary_disconnect(each);
}

TEST_F(CApi, OneClientServesSeveralThreadsAtOnce) {
  FakeService service([](ServiceEnd& end) { serve(end, false, measurements); });
  use(service);
  tessary_client* client = connect();
  ASSERT_NE(client, nullptr);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        std::int64_t version = 0;
        tessary_counters* counters = nullptr;
        tessary_error* first = tessary_get_version(client, 5000, &version);
        tessary_error* second = tessary_get_counters(client, 5000, &counters);
        if (first == nullptr && second == nullptr && version == 7 && tessary_counters_count(counters) == 3) ++answered;
        tessary_error_free(first);
        tessary_error_free(second);
        tessary_counters_free(counters);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 8 * 50);
  tessary_disconnect(client);
}

TEST_F(CApi, TheCppApiGivesValuesOrOneError) {
  FakeService service([](ServiceEnd& end) { serve(end, false, measurements); });
  use(service);
  auto client = sdk::Client::connect(std::chrono::seconds(2));
  ASSERT_TRUE(client) << client.error().message();
  auto version = client.value().version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version.value(), 7);

  auto first = client.value().counters();
  auto second = client.value().counters();
  ASSERT_TRUE(first && second);
  const std::vector<sdk::Process> processes = first.value().processes();
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_EQ(processes[0].ownerUid, geteuid());
  EXPECT_EQ(processes[0].executableName, "linux_capi_test");
  EXPECT_EQ(processes[1].ownerUid, std::nullopt);
  EXPECT_EQ(processes[1].footprintBytes, std::nullopt);
  EXPECT_EQ(processes[0].gpuNanoseconds, std::nullopt);
  auto rates = sdk::rates(first.value(), second.value());
  ASSERT_TRUE(rates);
  EXPECT_TRUE(rates.value().empty());  // the stand-in's two snapshots have the same time

  auto energy = client.value().energy(true);
  ASSERT_TRUE(energy);
  EXPECT_TRUE(energy.value().hasReport);
  EXPECT_EQ(energy.value().seconds, 5.5);
  ASSERT_EQ(energy.value().processes.size(), 2u);
  EXPECT_EQ(energy.value().processes[1].energyImpact, std::nullopt);

  auto hardware = client.value().hardware();
  ASSERT_TRUE(hardware);
  EXPECT_EQ(hardware.value().cpuTemperatureCelsius, 41.5);
  EXPECT_EQ(hardware.value().batteryTemperatureCelsius, std::nullopt);
  ASSERT_EQ(hardware.value().frequencies.size(), 2u);
  EXPECT_EQ(hardware.value().frequencies[1].megahertz, std::nullopt);

  auto refused = client.value().uninstall();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), sdk::ErrorKind::declined);
}

}  // namespace
}  // namespace tessary
