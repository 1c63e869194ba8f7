#include "metric_families.h"

#include <string>

#include "protocol/visible_name.h"

namespace tessary::exporter {
namespace {

constexpr double nanosecondsPerSecond = 1e9;

MetricFamily family(std::string name, MetricType type, std::string unit, std::string help) {
  MetricFamily result;
  result.name = std::move(name);
  result.type = type;
  result.unit = std::move(unit);
  result.help = std::move(help);
  return result;
}

void addSample(MetricFamily& into, std::vector<Label> labels, std::optional<double> value,
               std::optional<double> created = std::nullopt) {
  if (value) into.samples.push_back({std::move(labels), *value, created});
}

std::optional<double> seconds(std::optional<std::uint64_t> nanoseconds) {
  if (!nanoseconds) return std::nullopt;
  return static_cast<double>(*nanoseconds) / nanosecondsPerSecond;
}

std::optional<double> asDouble(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  return static_cast<double>(*value);
}

// The unit of every energy impact: the power a process adds above idle, measured through
// powercap or estimated by the sampler's proxy on the same scale.
const std::string energyHelp =
    "Energy impact per second in milliwatts (package power above idle, or its CPU and wake-up proxy), "
    "averaged over up to the last minute, of ";

// The per-process families: one set for the groups, one for the top processes by pid.
struct ProcessFamilies {
  MetricFamily cpu, disk, gpu, footprint, energy;

  ProcessFamilies(const std::string& prefix, const std::string& of)
      : cpu(family(prefix + "_cpu_seconds", MetricType::counter, "seconds", "CPU time (user and system) of " + of)),
        disk(family(prefix + "_disk_bytes", MetricType::counter, "bytes",
                    "Bytes read from and written to storage by " + of)),
        gpu(family(prefix + "_gpu_seconds", MetricType::counter, "seconds", "GPU time of " + of)),
        footprint(family(prefix + "_footprint_bytes", MetricType::gauge, "bytes",
                         "Physical memory footprint (private resident plus swapped) of " + of)),
        energy(family(prefix + "_energy_impact", MetricType::gauge, "", energyHelp + of)) {}

  void appendTo(std::vector<MetricFamily>& out) {
    for (MetricFamily* one : {&cpu, &disk, &gpu, &footprint, &energy}) out.push_back(std::move(*one));
  }
};

void addGroups(const ProcessGroups& groups, bool createdSamples, std::vector<MetricFamily>& out) {
  ProcessFamilies families("tessary_process", "the group's processes, live and ended");
  families.footprint.help = "Physical memory footprint (private resident plus swapped) of the group's live processes";
  families.energy.help = energyHelp + "the group's live processes";
  MetricFamily count = family("tessary_processes", MetricType::gauge, "", "Live processes of the group");
  for (const auto& [key, group] : groups.groups()) {
    const std::vector<Label> labels{{"name", key.name}, {"user", key.user}};
    const std::optional<double> created = createdSamples ? std::optional(group.createdSeconds) : std::nullopt;
    addSample(families.cpu, labels, seconds(combined(group.ended.cpuNanoseconds, group.live.cpuNanoseconds)), created);
    addSample(families.disk, labels, asDouble(combined(group.ended.diskBytes, group.live.diskBytes)), created);
    addSample(families.gpu, labels, seconds(combined(group.ended.gpuNanoseconds, group.live.gpuNanoseconds)), created);
    if (group.instances == 0) continue;  // an idle group keeps its counters only
    addSample(families.footprint, labels, asDouble(group.memory));
    addSample(families.energy, labels, group.energyImpact);
    addSample(count, labels, static_cast<double>(group.instances));
  }
  families.appendTo(out);
  out.push_back(std::move(count));
}

void addTop(const ProcessGroups& groups, std::size_t count, std::vector<MetricFamily>& out) {
  if (count == 0) return;
  ProcessFamilies families("tessary_top_process", "one of the processes with the highest CPU rate, by pid");
  for (const InstanceView& view : groups.top(count)) {
    const ProcessCounters& process = *view.process;
    const std::vector<Label> labels{{"pid", std::to_string(process.id)},
                                    {"name", protocol::visibleName(process.executableName.value_or(process.name))},
                                    {"user", *view.user}};
    addSample(families.cpu, labels, seconds(process.cpuNanoseconds));
    addSample(families.disk, labels, asDouble(process.diskBytes));
    addSample(families.gpu, labels, seconds(process.gpuNanoseconds));
    addSample(families.footprint, labels, asDouble(process.memory));
    addSample(families.energy, labels, view.energyImpact);
  }
  families.appendTo(out);
}

void addHardware(const HardwareReading& hardware, std::vector<MetricFamily>& out) {
  MetricFamily cpu = family("tessary_cpu_temperature_celsius", MetricType::gauge, "celsius",
                            "CPU temperature, from the die sensor or else the proximity sensor");
  if (const auto& temperature = hardware.temperature()) {
    addSample(cpu, {{"sensor", temperature->proximity() ? "proximity" : "die"}}, temperature->celsius());
  }
  MetricFamily gpu = family("tessary_gpu_temperature_celsius", MetricType::gauge, "celsius", "GPU temperature");
  addSample(gpu, {}, hardware.gpuTemperature);
  MetricFamily battery =
      family("tessary_battery_temperature_celsius", MetricType::gauge, "celsius", "Battery temperature");
  addSample(battery, {}, hardware.batteryTemperature);
  MetricFamily frequency =
      family("tessary_cpu_cluster_frequency_hertz", MetricType::gauge, "hertz", "Frequency of each CPU cluster");
  for (const CPUClusterFrequency& cluster : hardware.frequencies) {
    if (cluster.megahertz()) addSample(frequency, {{"cluster", cluster.name()}}, *cluster.megahertz() * 1e6);
  }
  for (MetricFamily* one : {&cpu, &gpu, &battery, &frequency}) out.push_back(std::move(*one));
}

// Only through the service's energy reply: the counters are root's alone to read.
void addPackageEnergy(std::optional<double> joules, std::vector<MetricFamily>& out) {
  MetricFamily package = family("tessary_package_energy_joules", MetricType::counter, "joules",
                                "Energy the processor packages took (powercap), summed over the service's samples "
                                "since it started");
  addSample(package, {}, joules);
  out.push_back(std::move(package));
}

void addExporter(const CollectionView& view, std::vector<MetricFamily>& out) {
  MetricFamily duration = family("tessary_exporter_scrape_duration_seconds", MetricType::gauge, "seconds",
                                 "Time the latest call to the service took, by call");
  MetricFamily success = family("tessary_exporter_scrape_success", MetricType::gauge, "",
                                "Whether the latest call to the service gave a readable reply (1) or not (0)");
  MetricFamily errors = family("tessary_exporter_scrape_errors", MetricType::counter, "",
                               "Calls to the service that gave no readable reply");
  for (const CollectorOutcome& outcome : view.collectors) {
    const std::vector<Label> labels{{"collector", outcome.name}};
    addSample(duration, labels, outcome.durationSeconds);
    addSample(success, labels, outcome.success ? 1.0 : 0.0);
    addSample(errors, labels, static_cast<double>(outcome.errorsTotal));
  }
  MetricFamily groups =
      family("tessary_exporter_groups", MetricType::gauge, "", "Process groups the exporter holds, idle ones included");
  if (view.groups != nullptr) addSample(groups, {}, static_cast<double>(view.groups->groups().size()));
  for (MetricFamily* one : {&duration, &success, &errors, &groups}) out.push_back(std::move(*one));
}

}  // namespace

std::vector<MetricFamily> buildFamilies(const CollectionView& view) {
  std::vector<MetricFamily> out;
  if (view.groups != nullptr) {
    addGroups(*view.groups, view.createdSamples, out);
    addTop(*view.groups, view.topProcesses, out);
  }
  if (view.hardware) addHardware(*view.hardware, out);
  addPackageEnergy(view.packageJoules, out);
  addExporter(view, out);
  return out;
}

}  // namespace tessary::exporter
