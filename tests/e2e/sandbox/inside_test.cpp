// The daemon as installed, driven through the client library (and the CLI where it is built)
// from inside scripts/sandbox. Each suite runs in a sandbox of its own (see CMakeLists.txt),
// since uninstall changes what is installed.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "client/helper_client.h"
#include "protocol/counter_snapshot.h"
#include "protocol/energy_report.h"
#include "protocol/hardware_reading.h"
#include "sandbox_view.h"

namespace tessary::e2e {
namespace {

using client::HelperClient;
using namespace std::chrono_literals;

std::unique_ptr<HelperClient> connectOrFail() {
  auto connected = HelperClient::connect();
  if (!connected.ok()) {
    ADD_FAILURE() << "cannot connect: " << client::describe(connected.error());
    return nullptr;
  }
  return std::move(connected.value());
}

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

const char* cli() { return std::getenv("TESSARY_CLI"); }

TEST(Version, TheClientAndTheCliGetSeven) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  const auto version = client->version();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value(), 7);
  if (cli() == nullptr) GTEST_SKIP() << "no CLI in this build";
  const CommandResult shown = run(std::string(cli()) + " version");
  EXPECT_EQ(shown.status, 0);
  EXPECT_NE(shown.output.find('7'), std::string::npos) << shown.output;
}

// A process that sleeps as user `uid` until killed.
struct Sleeper {
  explicit Sleeper(std::uint32_t uid) {
    const auto started = run("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
                             " --clear-groups sleep 600 </dev/null >/dev/null 2>&1 & echo $!");
    pid = std::atoi(started.output.c_str());
    eventually([&] { return effectiveUid(pid) == uid; }, 5s);
  }
  ~Sleeper() {
    if (pid > 0) kill(pid, SIGKILL);
  }
  int pid = 0;
};

// Checks one counters snapshot against the visibility rule for the calling user: the system
// accounts' processes (effective uid below 1000, or the overflow id 65534), and the caller's own.
void expectVisibilityFor(std::uint32_t me, const std::set<int>& mustBeShown, const std::set<int>& mustBeHidden) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  const auto reply = client->collect("counters");
  ASSERT_TRUE(reply.ok()) << client::describe(reply.error());
  const auto snapshot = protocol::CounterSnapshot::decoded(reply.value());
  ASSERT_TRUE(snapshot.has_value());
  std::set<int> shown;
  for (const protocol::ProcessCounters& process : snapshot->processes) {
    shown.insert(process.id);
    const auto owner = effectiveUid(process.id);
    if (!owner) continue;  // ended since the sample
    EXPECT_TRUE(*owner < 1000 || *owner == 65534 || *owner == me)
        << "pid " << process.id << " of uid " << *owner << " shown to " << me;
  }
  for (int pid : mustBeShown) EXPECT_EQ(shown.count(pid), 1u) << "pid " << pid << " missing for uid " << me;
  for (int pid : mustBeHidden) EXPECT_EQ(shown.count(pid), 0u) << "pid " << pid << " shown to uid " << me;
}

constexpr std::uint32_t nobody = 65534;

// A copy of `program` in the sandbox's /run, root-owned and setgid to the client group.
std::string installSetgidCopy(const std::string& program, const std::string& name) {
  std::string copy = "/run/tessary-e2e/" + name;
  std::filesystem::create_directories("/run/tessary-e2e");
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
  const group* clients = getgrnam("tessary-client");
  EXPECT_NE(clients, nullptr) << "the sandbox makes the client group";
  EXPECT_EQ(chown(copy.c_str(), 0, clients ? clients->gr_gid : 0), 0);
  EXPECT_EQ(chmod(copy.c_str(), 02755), 0);
  return copy;
}

TEST(Counters, RootAndAnotherUserSeeTheSystemAccountsAndTheirOwn) {
  Sleeper ofUser(1000), ofNobody(nobody), ofOther(1001);
  ASSERT_GT(ofUser.pid, 0);
  ASSERT_GT(ofNobody.pid, 0);
  ASSERT_GT(ofOther.pid, 0);
  expectVisibilityFor(0, {1, getpid(), daemonPid(), ofNobody.pid}, {ofUser.pid, ofOther.pid});
  if (cli() != nullptr) {
    EXPECT_EQ(run(std::string(cli()) + " counters >/dev/null").status, 0);
  }

  // The same as user 1001, from a copy of this test run as that user, laid out as an install
  // lays out the client (root:tessary-client 2755). The copy lives in the sandbox's /run,
  // since that user may not reach the build tree (a checkout below /root).
  const std::string self = installSetgidCopy("/proc/self/exe", "e2e_sandbox_inside");
  const std::string command = "TESSARY_E2E_SHOWN=\"" + std::to_string(ofNobody.pid) + " " +
                              std::to_string(ofOther.pid) + "\" TESSARY_E2E_HIDDEN=" + std::to_string(ofUser.pid) +
                              " setpriv --reuid=1001 --regid=1001 --clear-groups " + self +
                              " --gtest_filter=CountersAsAnotherUser.* 2>&1";
  const CommandResult asOther = run(command);
  EXPECT_EQ(asOther.status, 0) << asOther.output;
  EXPECT_NE(asOther.output.find("[  PASSED  ] 1 test"), std::string::npos) << asOther.output;
}

std::set<int> pidsFrom(const char* variable) {
  std::set<int> pids;
  const char* value = std::getenv(variable);
  std::istringstream in(value != nullptr ? value : "");
  for (int pid; in >> pid;) pids.insert(pid);
  return pids;
}

// Run by the test above as user 1001.
TEST(CountersAsAnotherUser, SeesTheSystemAccountsAndItsOwn) {
  if (std::getenv("TESSARY_E2E_SHOWN") == nullptr) GTEST_SKIP() << "run by Counters.* as another user";
  std::set<int> shown = pidsFrom("TESSARY_E2E_SHOWN");
  shown.insert({1, getpid()});
  expectVisibilityFor(geteuid(), shown, pidsFrom("TESSARY_E2E_HIDDEN"));
}

TEST(Energy, NothingAtFirstThenProcessesAfterFrequentRequests) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  const auto first = client->collect("energy");
  ASSERT_TRUE(first.ok()) << client::describe(first.error());
  EXPECT_EQ(text(first.value()), "{}");

  std::optional<protocol::EnergyReport> report;
  const bool gotProcesses = eventually(
      [&] {
        const auto reply = client->collect("energyFrequent");
        if (!reply.ok()) return false;
        report = protocol::EnergyReport::fromJson(text(reply.value()));
        return report && report->processes && !report->processes->empty();
      },
      40s);
  ASSERT_TRUE(gotProcesses) << "no report with processes";
  for (const protocol::ProcessReading& process : *report->processes) {
    EXPECT_TRUE(process.energyImpact.has_value()) << process.id;
    EXPECT_FALSE(process.cpu || process.memory || process.executableName || process.gpuMillisecondsPerSecond ||
                 process.diskMegabytesPerSecond)
        << "only id, name and energy impact are filled: " << process.id;
  }
  if (cli() != nullptr) {
    EXPECT_EQ(run(std::string(cli()) + " energy >/dev/null").status, 0);
  }
}

TEST(Hardware, NoSensorHereGivesAnEmptyFrequencyListOnly) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  const auto reply = client->collect("hardware");
  ASSERT_TRUE(reply.ok()) << client::describe(reply.error());
  EXPECT_EQ(text(reply.value()), R"({"frequencies":[]})");
}

// Run with the fixture tree of CMakeLists.txt as /sys/class/hwmon: a package sensor at 47.5 °C.
TEST(HardwareWithSensor, TheFixtureTemperatureIsRead) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  const auto reply = client->collect("hardware");
  ASSERT_TRUE(reply.ok()) << client::describe(reply.error());
  const auto reading = protocol::HardwareReading::fromJson(text(reply.value()));
  ASSERT_TRUE(reading.has_value()) << text(reply.value());
  ASSERT_TRUE(reading->temperature().has_value()) << text(reply.value());
  EXPECT_NEAR(reading->temperature()->celsius(), 47.5, 0.5) << text(reply.value());
  if (cli() != nullptr) {
    const CommandResult shown = run(std::string(cli()) + " hardware");
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.output.find("47"), std::string::npos) << shown.output;
  }
}

bool daemonAnswers() {
  auto connected = HelperClient::connect(client::defaultSocketPath(), 2s);
  return connected.ok() && connected.value()->version().ok();
}

// A reply of true; then launchctl at least a second after the call, after the reply, with
// exactly the two arguments; then the daemon stopped by it.
void expectUninstallAndUnload(HelperClient& client) {
  const std::size_t runsBefore = launchctlRuns().size();
  const std::int64_t called = monotonicNanoseconds();
  const auto reply = client.uninstall();
  const std::int64_t replied = monotonicNanoseconds();
  ASSERT_TRUE(reply.ok()) << client::describe(reply.error());
  EXPECT_TRUE(reply.value());
  EXPECT_FALSE(pathExists(plistPath));
  EXPECT_FALSE(pathExists(executablePath));

  ASSERT_TRUE(eventually([&] { return launchctlRuns().size() > runsBefore; })) << "launchctl never ran";
  const auto runs = launchctlRuns();
  ASSERT_EQ(runs.size(), runsBefore + 1);
  const LaunchctlRun& unload = runs.back();
  EXPECT_EQ(unload.arguments, (std::vector<std::string>{"bootout", "system/" + label}));
  EXPECT_GE(unload.startedNanoseconds - called, 1'000'000'000) << "launchctl ran less than 1.0 s after the call";
  EXPECT_GT(unload.startedNanoseconds, replied) << "launchctl ran before the reply arrived";

  ASSERT_TRUE(eventually([] { return daemonStatus().has_value(); })) << "the daemon was not stopped";
  // Ended by launchctl's SIGTERM, or by its own handler of it.
  const int status = *daemonStatus();
  EXPECT_TRUE(status == 128 + SIGTERM || status == 0) << status;
  EXPECT_FALSE(daemonAnswers());
}

TEST(Uninstall, RemovesBothFilesRepliesTrueAndIsUnloadedASecondLater) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  ASSERT_TRUE(pathExists(plistPath));
  ASSERT_TRUE(pathExists(executablePath));
  expectUninstallAndUnload(*client);
  EXPECT_TRUE(daemonLogLines().empty()) << readFile("/run/tessary-sandbox/daemon.log");
  if (cli() != nullptr) {
    EXPECT_NE(run(std::string(cli()) + " version 2>/dev/null").status, 0);
  }
}

// Makes the property list impossible to remove for the life of the object: immutable where
// the filesystem supports it, else busy, with a file mounted over it (in the sandbox only).
struct StuckPlist {
  StuckPlist() {
    if (run("chattr +i " + plistPath + " 2>/dev/null").status == 0) {
      release_ = "chattr -i " + plistPath;
      description = "Operation not permitted";
    } else if (run("mount --bind /dev/null " + plistPath).status == 0) {
      release_ = "umount " + plistPath;
      description = "Device or resource busy";
    }
  }
  ~StuckPlist() { release(); }
  void release() {
    if (!release_.empty()) run(release_);
    release_.clear();
  }
  bool ok() const { return !description.empty(); }
  std::string description;

 private:
  std::string release_;
};

TEST(UninstallPartly, AStuckPlistIsLoggedTheExecutableGoesAndASecondCallFinishes) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  StuckPlist stuck;
  ASSERT_TRUE(stuck.ok()) << "neither chattr +i nor a bind mount works here";

  const auto reply = client->uninstall();
  ASSERT_TRUE(reply.ok()) << client::describe(reply.error());
  EXPECT_FALSE(reply.value());
  EXPECT_TRUE(pathExists(plistPath));
  EXPECT_FALSE(pathExists(executablePath));
  const std::vector<std::string> stuckLine{"Cannot remove " + plistPath + ": " + stuck.description};
  EXPECT_TRUE(eventually([&] { return daemonLogLines() == stuckLine; })) << readFile("/run/tessary-sandbox/daemon.log");
  // Still loaded and serving, also after the time an unload would have taken.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(launchctlRuns().empty());
  const auto version = client->version();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value(), 7);

  // Once the file can go, a second call removes it, skips the executable and unloads.
  stuck.release();
  expectUninstallAndUnload(*client);
  EXPECT_EQ(daemonLogLines().size(), 1u) << readFile("/run/tessary-sandbox/daemon.log");
}

TEST(UninstallWithoutLaunchctl, TheDaemonLogsTheFailureAndEndsWithStatusOne) {
  auto client = connectOrFail();
  ASSERT_TRUE(client);
  ASSERT_FALSE(pathExists("/bin/launchctl"));
  const auto reply = client->uninstall();
  ASSERT_TRUE(reply.ok()) << client::describe(reply.error());
  EXPECT_TRUE(reply.value());
  ASSERT_TRUE(eventually([] { return daemonStatus().has_value(); })) << "the daemon did not end";
  EXPECT_EQ(*daemonStatus(), 1);
  EXPECT_EQ(daemonLogLines(), std::vector<std::string>{"Cannot unload the helper: No such file or directory"});
}

}  // namespace
}  // namespace tessary::e2e
