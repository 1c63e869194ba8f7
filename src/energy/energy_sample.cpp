#include "energy/energy_sample.h"

#include <cmath>
#include <limits>
#include <string>

#include "energy/property_list.h"

namespace tessary {
namespace {

using Kind = PropertyListValue::Kind;

// "elapsed_ns" as unsigned nanoseconds. A negative or not-a-number duration means nothing,
// so it makes the document unusable instead of wrapping around to a huge span.
std::optional<std::uint64_t> elapsedNanoseconds(const PropertyListValue& value) {
  if (value.kind == Kind::integer) {
    if (value.integer.negative) return std::nullopt;
    return value.integer.magnitude;
  }
  if (value.kind != Kind::real || std::isnan(value.real) || value.real < 0) return std::nullopt;
  if (value.real >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value.real);
}

// "pid" as a signed 32-bit identifier that is not negative. A real is cut towards zero;
// a number beyond the 32-bit range is no identifier at all, rather than a wrapped one.
std::optional<std::int32_t> processIdentifier(const PropertyListValue* value) {
  if (value == nullptr) return std::nullopt;
  constexpr auto maximum = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  if (value->kind == Kind::integer) {
    if (value->integer.negative || value->integer.magnitude > maximum) return std::nullopt;
    return static_cast<std::int32_t>(value->integer.magnitude);
  }
  if (value->kind != Kind::real || !(value->real >= 0) || !(value->real < maximum + 1.0)) return std::nullopt;
  return static_cast<std::int32_t>(value->real);
}

// "energy_impact_per_s" when it is a finite number greater than 0. An infinite figure
// would make the whole reply unencodable for a minute, so it is left out like a zero.
std::optional<double> energyImpact(const PropertyListValue* value) {
  if (value == nullptr || !value->isNumber()) return std::nullopt;
  double impact = 0;
  if (value->kind == Kind::real) {
    impact = value->real;
  } else {
    impact = static_cast<double>(value->integer.magnitude);
    if (value->integer.negative) impact = -impact;
  }
  if (!(impact > 0) || !std::isfinite(impact)) return std::nullopt;
  return impact;
}

std::string taskName(const PropertyListValue* value, std::int32_t pid) {
  if (value != nullptr && value->kind == Kind::string) return std::string(value->text);
  return "PID " + std::to_string(pid);
}

}  // namespace

std::optional<EnergySample> parseEnergySample(std::string_view document) {
  const std::optional<PropertyList> list = PropertyList::parse(document);
  if (!list) return std::nullopt;
  const PropertyListValue& root = list->root();
  if (root.kind != Kind::dictionary) return std::nullopt;

  const PropertyListValue* elapsed = root.find("elapsed_ns");
  if (elapsed == nullptr || !elapsed->isNumber()) return std::nullopt;
  const std::optional<std::uint64_t> nanoseconds = elapsedNanoseconds(*elapsed);
  if (!nanoseconds) return std::nullopt;

  const PropertyListValue* tasks = root.find("tasks");
  if (tasks == nullptr || tasks->kind != Kind::array) return std::nullopt;
  for (const PropertyListValue& task : tasks->elements) {
    if (task.kind != Kind::dictionary) return std::nullopt;
  }

  EnergySample sample;
  sample.elapsed = *nanoseconds;
  sample.readings.reserve(tasks->elements.size());
  for (const PropertyListValue& task : tasks->elements) {
    const std::optional<std::int32_t> pid = processIdentifier(task.find("pid"));
    if (!pid) continue;
    const std::optional<double> impact = energyImpact(task.find("energy_impact_per_s"));
    if (!impact) continue;
    sample.readings.emplace_back(*pid, taskName(task.find("name"), *pid), std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, impact);
  }
  return sample;
}

}  // namespace tessary
