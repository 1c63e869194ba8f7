#include "energy_model.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>

namespace tessary::sampler {
namespace {

std::optional<std::uint64_t> readCounter(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t value = 0;
  if (!(file >> value)) return std::nullopt;
  return value;
}

}  // namespace

RaplReader::RaplReader(std::string powercapRoot) {
  DIR* directory = ::opendir(powercapRoot.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* item = ::readdir(directory)) {
    const std::string name = item->d_name;
    // Package domains only ("intel-rapl:0"), not their subdomains ("intel-rapl:0:0").
    const std::string prefix = "intel-rapl:";
    if (name.rfind(prefix, 0) == 0 && name.find(':', prefix.size()) == std::string::npos) names.push_back(name);
  }
  ::closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    Package package;
    package.energyPath = powercapRoot + "/" + name + "/energy_uj";
    package.range = readCounter(powercapRoot + "/" + name + "/max_energy_range_uj").value_or(0);
    if (readCounter(package.energyPath)) packages_.push_back(package);
  }
}

std::optional<std::uint64_t> RaplReader::energyDeltaMicrojoules() {
  std::uint64_t total = 0;
  bool complete = !packages_.empty();
  for (Package& package : packages_) {
    const std::optional<std::uint64_t> now = readCounter(package.energyPath);
    if (!now) {
      complete = false;
      package.last.reset();
      continue;
    }
    if (!package.last) {
      complete = false;
    } else if (*now >= *package.last) {
      total += *now - *package.last;
    } else {
      total += package.range > *package.last ? package.range - *package.last + *now : *now;  // wrapped
    }
    package.last = now;
  }
  if (!complete) return std::nullopt;
  return total;
}

std::vector<TaskImpact> energyImpacts(const std::vector<ProcessTimes>& processes, std::uint64_t elapsedNs,
                                      std::uint64_t ticksPerSecond, std::optional<std::uint64_t> packageMicrojoules) {
  std::vector<TaskImpact> impacts;
  impacts.reserve(processes.size());
  const double seconds = static_cast<double>(elapsedNs) / 1e9;
  std::uint64_t allTicks = 0;
  for (const ProcessTimes& process : processes) allTicks += process.cpuTicksDelta;
  for (const ProcessTimes& process : processes) {
    TaskImpact impact;
    impact.pid = process.pid;
    impact.name = process.name;
    if (seconds > 0 && ticksPerSecond > 0) {
      const double cpuSeconds = static_cast<double>(process.cpuTicksDelta) / static_cast<double>(ticksPerSecond);
      impact.cpuMillisecondsPerSecond = 1000 * cpuSeconds / seconds;
      impact.wakeupsPerSecond = static_cast<double>(process.timesScheduledDelta) / seconds;
      if (packageMicrojoules) {
        const double share =
            allTicks == 0 ? 0 : static_cast<double>(process.cpuTicksDelta) / static_cast<double>(allTicks);
        const double watts = static_cast<double>(*packageMicrojoules) / 1e6 / seconds;
        impact.energyImpactPerSecond = 10 * watts * share;
      } else {
        impact.energyImpactPerSecond = 100 * (cpuSeconds / seconds + wakeupCostCpuSeconds * impact.wakeupsPerSecond);
      }
    }
    impacts.push_back(std::move(impact));
  }
  return impacts;
}

}  // namespace tessary::sampler
