#pragma once
// Turns one interval's activity into each process's energy impact per second, in milliwatts
// (millijoules per second): the package power that the process adds above the idle baseline.
//
// With powercap (PowercapReader), the package energy measured over the interval less the
// fitted idle power (PowerFit) is what the processes added; it is shared out by each
// process's CPU time and wake-ups, weighted by the fitted costs of the two, so that the
// process figures add up to the measured energy above idle. The ratio of measured energy to
// that weighted activity is kept: where a read of the counters fails, the interval is charged
// at the last good ratio (the next good read covers the gap and sets it afresh), so the
// figures never change formula mid-window.
//
// Without powercap the figure is a proxy on the same scale, named as such in the document:
// the assumed costs of power_fit.h (5 W per busy CPU, 0.1 mJ per wake-up) charged for the
// process's CPU time and wake-ups.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "power_fit.h"
#include "proc_scanner.h"

namespace tessary::sampler {

enum class EnergySource {
  powercap,   // measured package energy, shared out
  heldRatio,  // powercap exists, this read failed: the last good ratio
  proxy,      // no powercap: CPU time and wake-ups at the assumed costs
};
// The name the document gives the source.
std::string_view sourceName(EnergySource source);

struct TaskEnergy {
  std::int32_t pid = 0;
  std::string name;
  double milliwatts = 0;
  double cpuMillisecondsPerSecond = 0;
  double wakeupsPerSecond = 0;
};

struct IntervalEnergy {
  EnergySource source = EnergySource::proxy;
  std::vector<TaskEnergy> tasks;
  // Measured by this read; after failed reads it covers them too.
  std::optional<double> packageJoules;
  std::optional<double> idleWatts;  // the fitted baseline, with powercap
};

// What one CPU second and one wake-up are charged now.
struct Costs {
  double joulesPerCpuSecond = assumedJoulesPerCpuSecond;
  double joulesPerWakeup = assumedJoulesPerWakeup;
};

class EnergyModel {
 public:
  explicit EnergyModel(bool powercapPresent) : powercap_(powercapPresent) {}

  // `packageJoules`: the reader's joules since its last good read, or nothing when it failed.
  IntervalEnergy interval(std::vector<ProcessActivity> processes, std::uint64_t elapsedNanoseconds,
                          std::optional<double> packageJoules);

  const PowerFit& fit() const { return fit_; }
  const Costs& costs() const { return costs_; }

 private:
  const bool powercap_;
  PowerFit fit_;
  Costs costs_;
  // Activity since the last good read, which the next one's energy covers.
  double pendingSeconds_ = 0;
  double pendingCpuSeconds_ = 0;
  double pendingWakeups_ = 0;
};

}  // namespace tessary::sampler
