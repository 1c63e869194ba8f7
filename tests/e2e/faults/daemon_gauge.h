#pragma once
// What the fault tests read about the daemon from procfs: its resident memory, its
// descriptors split into the counters reader's kept procfs descriptors and all the others,
// and its children.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tessary::e2e {

struct DaemonLevel {
  std::int64_t residentKiB = 0;      // VmRSS
  std::int64_t peakResidentKiB = 0;  // VmHWM: the largest VmRSS since the daemon started
  // Descriptors other than the kept procfs ones: sockets, pipes, pidfds, event and timer
  // descriptors, the journal, /proc itself. These must return exactly to their level.
  int channelDescriptors = 0;
  // Those by kind ("socket", "pipe", "anon_inode:[eventfd]", "/dev/null", ...).
  std::map<std::string, int> channelKinds;
  // Descriptors open on /proc/<pid>/... files: kept by the counters reader between samples
  // for the processes listed at the last sample, so their count follows the machine's.
  int keptProcfsDescriptors = 0;
  // Kept descriptors whose process is gone by now.
  int keptForEndedProcesses = 0;
};

DaemonLevel measureDaemon(int pid);
std::string describe(const DaemonLevel& level);
// The kinds of descriptor whose counts differ: "socket 3 -> 4, pipe 2 -> 1".
std::string kindsChanged(const DaemonLevel& before, const DaemonLevel& after);

// The daemon's direct children, and how many of them are zombies (ended, not reaped).
std::vector<int> childrenOf(int pid);
int zombieChildren(int pid);

// The lines of a file below /run/tessary-sandbox that the fault samplers write
// ("sampler.starts", ...); empty when it does not exist.
std::vector<std::string> samplerRecord(const std::string& name);
// How many daemon log lines contain `text`.
int logLinesContaining(const std::string& text);

}  // namespace tessary::e2e
