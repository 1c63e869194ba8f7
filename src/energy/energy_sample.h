#pragma once
// One sample of the sampler child, read from one property-list document: the nanoseconds
// it covers and a reading per task with a usable process identifier and a positive
// energy impact.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "protocol/energy_report.h"

namespace tessary::energy {

struct EnergySample {
  std::uint64_t elapsed = 0;
  std::vector<protocol::ProcessReading> readings;
};

// Nothing when the document does not parse, or lacks "elapsed_ns" or "tasks" in the
// required form.
std::optional<EnergySample> parseEnergySample(std::string_view document);

}  // namespace tessary::energy
