/*
 * Turns the activity of one interval into power per process, using two costs, one per CPU second
 * and one per wake-up, that persist between calls. Activity is first added to pending totals; a
 * good package reading then feeds those totals to the fit, rescales the costs and clears the
 * totals. The costs in force after that step are applied to each process of the current interval
 * only. Calls must therefore come once per interval and in order.
 */
#include "energy_model.h"

#include <algorithm>

namespace tessary::sampler {

std::string_view sourceName(EnergySource source) {
  switch (source) {
    case EnergySource::powercap: return "powercap";
    case EnergySource::heldRatio: return "powercap, last good ratio";
    case EnergySource::proxy: return "proxy: CPU time and wake-ups";
  }
  return "proxy: CPU time and wake-ups";
}

IntervalEnergy EnergyModel::interval(std::vector<ProcessActivity> processes, std::uint64_t elapsedNanoseconds,
                                     std::optional<double> packageJoules) {
  IntervalEnergy result;
  const double seconds = static_cast<double>(elapsedNanoseconds) / 1e9;
  double cpuSeconds = 0;
  double wakeups = 0;
  for (const ProcessActivity& process : processes) {
    cpuSeconds += static_cast<double>(process.cpuNanoseconds) / 1e9;
    wakeups += static_cast<double>(process.wakeups);
  }
  // Added before the source is chosen, so that after failed reads the totals span the same time as
  // the next reading's joules.
  pendingSeconds_ += seconds;
  pendingCpuSeconds_ += cpuSeconds;
  pendingWakeups_ += wakeups;

  if (!powercap_) {
    result.source = EnergySource::proxy;
  } else if (!packageJoules) {
    result.source = EnergySource::heldRatio;
  } else {
    result.source = EnergySource::powercap;
    result.packageJoules = packageJoules;
    fit_.add(pendingSeconds_, pendingCpuSeconds_, pendingWakeups_, *packageJoules);
    const PowerTerms terms = fit_.terms();
    result.idleWatts = terms.idleWatts;
    // What the processes added over the span, and what the fitted costs make of their
    // activity: the ratio scales the costs so that the two agree.
    const double above = std::max(0.0, *packageJoules - terms.idleWatts * pendingSeconds_);
    // For example, 900 J over 60 s with 10 W idle leaves 300 J above idle; if the fitted costs
    // give 200 J, the ratio is 1.5 and a fitted 5 J per CPU second is charged as 7.5 J.
    const double weighted = terms.joulesPerCpuSecond * pendingCpuSeconds_ + terms.joulesPerWakeup * pendingWakeups_;
    // With no activity there is nothing to divide by, and the previous costs stay in force.
    if (weighted > 0) {
      const double ratio = above / weighted;
      costs_ = {ratio * terms.joulesPerCpuSecond, ratio * terms.joulesPerWakeup};
    }
    pendingSeconds_ = pendingCpuSeconds_ = pendingWakeups_ = 0;
  }
  // Without powercap no reading will ever use the totals, and costs_ keeps its assumed starting
  // values.
  if (!powercap_) pendingSeconds_ = pendingCpuSeconds_ = pendingWakeups_ = 0;

  result.tasks.reserve(processes.size());
  for (ProcessActivity& process : processes) {
    TaskEnergy task;
    task.pid = process.pid;
    task.name = std::move(process.name);
    // An interval of zero length leaves the three rates at 0 instead of dividing by zero.
    if (seconds > 0) {
      const double cpu = static_cast<double>(process.cpuNanoseconds) / 1e9;
      const double woken = static_cast<double>(process.wakeups);
      const double joules = costs_.joulesPerCpuSecond * cpu + costs_.joulesPerWakeup * woken;
      task.milliwatts = 1000 * joules / seconds;
      task.cpuMillisecondsPerSecond = 1000 * cpu / seconds;
      task.wakeupsPerSecond = woken / seconds;
    }
    result.tasks.push_back(std::move(task));
  }
  return result;
}

}  // namespace tessary::sampler
