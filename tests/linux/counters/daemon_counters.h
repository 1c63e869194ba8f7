#pragma once
// Counters composed as the daemon composes them over a given process source (the long names
// read by the name resolver's threads), but with a sample that waits as long as those reads
// take on a busy machine.
#include <unistd.h>

#include <chrono>
#include <memory>

#include "counters/counters.h"
#include "counters/name_resolver.h"
#include "platform/linux/detached_thread_launcher.h"
#include "platform/linux/procfs_name_reader.h"

namespace tessary::testing_fixtures {

inline counters::NameResolver::Limits patientLimits() {
  counters::NameResolver::Limits limits;
  limits.sampleWait = std::chrono::seconds(10);
  return limits;
}

struct DaemonCounters {
  DaemonCounters(platform::ProcessInfo& source, const platform::Uptime& uptime)
      : names(platform::linux_os::makeProcfsNameReader(), *threads, uptime, patientLimits()),
        counters(source, uptime, nullptr, &names) {}

  // A sample in which `pid` shows a name past the kernel's 15 bytes. On a host where thousands
  // of processes are being born, the read of that name may wait its turn for a few samples;
  // after 30 samples, whatever the last one shows.
  protocol::CounterSnapshot sampleNaming(pid_t pid) {
    protocol::CounterSnapshot snapshot;
    for (int i = 0; i < 30; ++i) {
      snapshot = counters.takeSnapshot(0);
      for (const protocol::ProcessCounters& p : snapshot.processes) {
        if (p.id == pid && p.name.size() > 15) return snapshot;
      }
      usleep(100'000);
    }
    return snapshot;
  }

  const std::unique_ptr<platform::ThreadLauncher> threads = platform::linux_os::makeDetachedThreadLauncher();
  counters::NameResolver names;
  counters::Counters counters;
};

}  // namespace tessary::testing_fixtures
