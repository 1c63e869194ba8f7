#pragma once
// One sample of the sampler child, read from one property-list document: the nanoseconds
// it covers, a reading per task with a usable process identifier and a positive energy
// impact, and the package energy measured over it where the sampler gives one.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::energy {

struct SampleTask {
  std::int32_t id = 0;
  std::string name;
  double energyImpact = 0;  // per second
};

struct EnergySample {
  std::uint64_t elapsed = 0;
  std::vector<SampleTask> readings;
  // "package_joules" of the root: the energy the processor packages took over the sample,
  // where the sampler measures it. Left out when it is no finite, non-negative number.
  std::optional<double> packageJoules;
};

// Nothing when the document does not parse, or lacks "elapsed_ns" or "tasks" in the
// required form.
std::optional<EnergySample> parseEnergySample(std::string_view document);
// The same, reading `document` where it lies (its bytes are left in an unspecified state).
std::optional<EnergySample> parseEnergySampleInPlace(std::span<char> document);

}  // namespace tessary::energy
