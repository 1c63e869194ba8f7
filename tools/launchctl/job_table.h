#pragma once
// Where the stand-in keeps what it knows. The directory is in /run, so it vanishes with the
// sandbox's private /run (or at reboot on a real installation).
//
//   /run/tessary-launchctl/invocations   one line per run: CLOCK_MONOTONIC nanoseconds at start,
//                                        then every argument, tab-separated (\t \n \\ escaped)
//   /run/tessary-launchctl/<label>.job   "<pid> <start time>": a loaded job, written by whoever
//                                        supervises the daemon (the sandbox); the start time is
//                                        field 22 of /proc/<pid>/stat, which tells a reused pid
//                                        from the job's process; removed at bootout
#include <optional>
#include <string>
#include <vector>

namespace tessary::launchctl {

inline constexpr const char* stateDirectory = "/run/tessary-launchctl";

struct Job {
  int pid = 0;
  unsigned long long startTime = 0;
};

// Appends the record of this run. Returns false when it could not be written.
bool recordInvocation(const std::vector<std::string>& arguments);
// A label is a reverse-DNS name: letters, digits, '.', '-', '_', not starting with '.'.
bool isValidLabel(const std::string& label);
std::optional<Job> readJob(const std::string& label);
// The start time of process `pid` (clock ticks after boot), or nothing when it is gone.
std::optional<unsigned long long> processStartTime(int pid);
void removeJob(const std::string& label);

}  // namespace tessary::launchctl
