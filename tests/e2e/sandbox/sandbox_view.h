#pragma once
// What a test inside the sandbox reads about it: the daemon's log and status, the launchctl
// stand-in's record, the installed files. Paths as scripts/sandbox documents them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessary::e2e {

inline const std::string label = "K3XV8R1TQ9.tessary.helper";
inline const std::string plistPath = "/Library/LaunchDaemons/K3XV8R1TQ9.tessary.helper.plist";
inline const std::string executablePath = "/Library/PrivilegedHelperTools/K3XV8R1TQ9.tessary.helper";

struct LaunchctlRun {
  std::int64_t startedNanoseconds = 0;  // CLOCK_MONOTONIC
  std::vector<std::string> arguments;
};

std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
// The daemon's log lines at `lowestPriority` or more urgent (by default warnings and errors,
// leaving out the start and stop lines at info), without their "<N>" priority prefix.
std::vector<std::string> daemonLogLines(int lowestPriority = 4);
int daemonPid();
// The daemon's exit status once the supervisor has recorded it.
std::optional<int> daemonStatus();
std::vector<LaunchctlRun> launchctlRuns();
// CLOCK_MONOTONIC now, in nanoseconds (the stand-in's time line).
std::int64_t monotonicNanoseconds();
// Polls `condition` every 50 ms for at most `limit`; a bound on waiting, not a speed check.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20));
// The effective uid of process `pid`, or nothing once it is gone.
std::optional<std::uint32_t> effectiveUid(int pid);
// Runs a command through /bin/sh and returns its standard output and exit status.
struct CommandResult {
  std::string output;
  int status = -1;
};
CommandResult run(const std::string& command);

}  // namespace tessary::e2e

#include <thread>

template <class Condition>
bool tessary::e2e::eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
