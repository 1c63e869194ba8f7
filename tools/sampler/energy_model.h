#pragma once
// Turns one interval's per-process CPU time and scheduling counts into an energy impact per
// second, a score on one scale for both sources of power figures:
//
// - With RAPL (a readable /sys/class/powercap/intel-rapl:N/energy_uj for each package), the
//   package energy of the interval is shared out by each process's part of all CPU time
//   spent, and the score is that power in tenths of a watt.
// - Without it, the score is 100 × CPU seconds per second (percent of one CPU) plus
//   0.05 × times scheduled per second: each wake-up is charged like half a millisecond of
//   CPU time, after powertop's idea that wake-ups cost power beyond the time they run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proc_scanner.h"

namespace tessary::sampler {

struct TaskImpact {
  std::int32_t pid = 0;
  std::string name;
  double energyImpactPerSecond = 0;
  double cpuMillisecondsPerSecond = 0;
  double wakeupsPerSecond = 0;
};

inline constexpr double wakeupCostCpuSeconds = 0.0005;

// The package counters of RAPL, summed over packages, with wrap-around handled.
class RaplReader {
 public:
  explicit RaplReader(std::string powercapRoot = "/sys/class/powercap");
  bool available() const { return !packages_.empty(); }
  // Microjoules since the previous call; nothing on the first call or when unreadable.
  std::optional<std::uint64_t> energyDeltaMicrojoules();

 private:
  struct Package {
    std::string energyPath;
    std::uint64_t range = 0;
    std::optional<std::uint64_t> last;
  };
  std::vector<Package> packages_;
};

// `packageMicrojoules` is the RAPL energy of the interval, when known.
std::vector<TaskImpact> energyImpacts(const std::vector<ProcessTimes>& processes, std::uint64_t elapsedNs,
                                      std::uint64_t ticksPerSecond, std::optional<std::uint64_t> packageMicrojoules);

}  // namespace tessary::sampler
