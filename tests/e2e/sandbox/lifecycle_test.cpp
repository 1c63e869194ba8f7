// How the installed daemon ends: by a stop signal, by the unload after uninstall, and by
// SIGKILL. It must leave neither its socket (where it can act) nor its sampler child behind.
// Each suite runs in a sandbox of its own with the real sampler stand-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/helper_client.h"
#include "sandbox_view.h"

namespace tessary::e2e {
namespace {

using client::HelperClient;
using namespace std::chrono_literals;

// What the brief of a stop allows: socket and child gone, the daemon ended.
constexpr auto stopLimit = 2s;

std::string link(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

// Live sampler processes of this sandbox: the installed stand-in's executable, in this mount
// namespace (other sandboxes running at the same time have samplers of their own). An ended
// process that nobody has reaped yet has no executable and does not count.
std::vector<int> samplers() {
  const std::string namespaceOfOurs = link("/proc/self/ns/mnt");
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (link(entry.path() / "exe") == "/usr/bin/powermetrics" && link(entry.path() / "ns/mnt") == namespaceOfOurs) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

bool socketPresent() { return pathExists(client::defaultSocketPath()); }

// Asks the running daemon for energy, which starts its sampler, and waits for that process.
void startSampler() {
  ASSERT_TRUE(samplers().empty()) << "a sampler runs before any energy request";
  std::unique_ptr<HelperClient> client;
  ASSERT_TRUE(eventually([&] {
    auto connected = HelperClient::connect();
    if (connected.ok()) client = std::move(connected.value());
    return client != nullptr;
  })) << "the daemon does not answer";
  ASSERT_TRUE(client->collect("energy").ok());
  ASSERT_TRUE(eventually([] { return !samplers().empty(); }, 10s)) << "no sampler started";
}

// Starts the installed daemon as this process's child, as a service manager would.
pid_t startDaemon() {
  const pid_t pid = fork();
  if (pid == 0) {
    const int log = open("/run/tessary-sandbox/daemon.log", O_WRONLY | O_APPEND | O_CREAT, 0644);
    const int input = open("/dev/null", O_RDONLY);
    if (log < 0 || input < 0 || dup2(input, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(executablePath.c_str()), nullptr};
    char* const environment[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(executablePath.c_str(), argv, environment);
    _exit(127);
  }
  return pid;
}

// The exit status of our own child `pid` once it has ended (128+N for signal N).
std::optional<int> endedWith(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The three stop signals, each to a daemon whose sampler runs: the first to the sandbox's own
// daemon, the others to daemons this test starts once the one before has gone.
TEST(StopSignals, EachEndsTheDaemonWithItsSamplerAndRemovesTheSocket) {
  const std::vector<std::pair<int, const char*>> signals = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  bool first = true;
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    const pid_t daemon = first ? daemonPid() : startDaemon();
    ASSERT_GT(daemon, 0);
    startSampler();
    ASSERT_TRUE(socketPresent());

    ASSERT_EQ(kill(daemon, signal), 0);
    std::optional<int> status;
    const bool ended = eventually(
        [&] {
          if (!status) status = first ? daemonStatus() : endedWith(daemon);
          return status && !socketPresent() && samplers().empty();
        },
        stopLimit);
    EXPECT_TRUE(ended) << "after 2 s: daemon " << (status ? "ended" : "running") << ", socket "
                       << (socketPresent() ? "present" : "gone") << ", " << samplers().size() << " sampler(s)";
    if (!ended) return;
    EXPECT_EQ(*status, 0) << "a stop asked for is not a failure";
    first = false;
  }
  // The sampler's end by signal 15 is no fault: nothing was logged at warning or error. Each
  // daemon wrote its start and its stop at info, the stop line before it ended.
  EXPECT_TRUE(daemonLogLines().empty()) << readFile("/run/tessary-sandbox/daemon.log");
  const std::vector<std::string> all = daemonLogLines(6);
  std::vector<std::string> stops;
  for (const std::string& line : all) {
    if (line.rfind("Stopped by signal ", 0) == 0) stops.push_back(line);
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"Stopped by signal 15", "Stopped by signal 2", "Stopped by signal 1"}));
  EXPECT_EQ(std::count(all.begin(), all.end(), "Serving version 7 at /run/K3XV8R1TQ9.tessary.helper"), 3);
}

// Uninstall: the files go, launchctl's bootout sends SIGTERM, and the daemon leaves nothing.
TEST(StopByUninstall, LeavesNeitherSocketNorSampler) {
  startSampler();
  auto client = HelperClient::connect();
  ASSERT_TRUE(client.ok());
  const auto reply = client.value()->uninstall();
  ASSERT_TRUE(reply.ok() && reply.value());
  ASSERT_TRUE(eventually([] { return !launchctlRuns().empty(); })) << "launchctl never ran";
  const bool ended =
      eventually([] { return daemonStatus().has_value() && !socketPresent() && samplers().empty(); }, stopLimit);
  EXPECT_TRUE(ended) << "2 s after the bootout: status " << daemonStatus().value_or(-1) << ", socket "
                     << (socketPresent() ? "present" : "gone") << ", " << samplers().size() << " sampler(s)";
  EXPECT_EQ(daemonStatus(), 0);
  EXPECT_FALSE(pathExists(plistPath));
  EXPECT_FALSE(pathExists(executablePath));
  EXPECT_TRUE(daemonLogLines().empty()) << readFile("/run/tessary-sandbox/daemon.log");
}

// SIGKILL: the daemon runs no code of its own, yet its child ends with it. (The socket file
// stays; the next start replaces it, as it answers nobody.)
TEST(DaemonKilled, TheSamplerEndsWithIt) {
  startSampler();
  const std::vector<int> before = samplers();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(kill(daemonPid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([] { return daemonStatus().has_value() && samplers().empty(); }, stopLimit))
      << "2 s after the SIGKILL: daemon " << (daemonStatus() ? "ended" : "running") << ", sampler " << before.front()
      << (samplers().empty() ? " gone" : " still running");
  EXPECT_EQ(daemonStatus(), 128 + SIGKILL);
}

}  // namespace
}  // namespace tessary::e2e
