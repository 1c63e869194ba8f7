#pragma once
// The exporter's metric families, built from what one collection gathered. Every series
// here stands for a measurement the service gave; what it did not give is no series.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exposition.h"
#include "process_groups.h"
#include "protocol/hardware_reading.h"

namespace tessary::exporter {

using protocol::CPUClusterFrequency;
using protocol::CPUTemperature;
using protocol::HardwareReading;

// How one of the service's calls went in the latest collection.
struct CollectorOutcome {
  std::string name;  // "counters", "energy", "hardware"
  bool success = false;
  double durationSeconds = 0;
  std::uint64_t errorsTotal = 0;  // failed calls since the exporter started
};

struct CollectionView {
  const ProcessGroups* groups = nullptr;  // null: no counters reply yet
  std::size_t topProcesses = 0;           // per-pid series for this many processes
  bool createdSamples = false;            // stamp group counters with their creation time
  std::optional<HardwareReading> hardware;
  std::vector<CollectorOutcome> collectors;
  // The energy reply's package counter, where the machine measures package energy.
  std::optional<double> packageJoules;
};

std::vector<MetricFamily> buildFamilies(const CollectionView& view);

}  // namespace tessary::exporter
