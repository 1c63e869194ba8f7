#include "protocol/energy_report.h"

#include <limits>
#include <simdjson.h>

namespace tessary::protocol {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// Deep enough for a report (object, array, object); anything deeper is not ours.
constexpr std::size_t maxDepth = 16;

// What reading one key gives: the key's value when present and not null.
std::optional<element> presentValue(const simdjson::dom::object& object, std::string_view key) {
  element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  if (value.is_null()) return std::nullopt;
  return value;
}

// A field read: `ok` false fails the record; `value` absent is an absent field.
template <class T>
struct FieldRead {
  bool ok = true;
  std::optional<T> value;
};

FieldRead<double> readNumber(const simdjson::dom::object& object, std::string_view key) {
  const std::optional<element> value = presentValue(object, key);
  if (!value) return {};
  switch (value->type()) {
    case element_type::DOUBLE: return {true, double(*value)};
    case element_type::INT64: return {true, static_cast<double>(std::int64_t(*value))};
    case element_type::UINT64: return {true, static_cast<double>(std::uint64_t(*value))};
    default: return {false, std::nullopt};
  }
}

FieldRead<std::string> readString(const simdjson::dom::object& object, std::string_view key) {
  const std::optional<element> value = presentValue(object, key);
  if (!value) return {};
  if (!value->is_string()) return {false, std::nullopt};
  return {true, std::string(std::string_view(*value))};
}

FieldRead<std::uint64_t> readUnsigned(const simdjson::dom::object& object, std::string_view key) {
  const std::optional<element> value = presentValue(object, key);
  if (!value) return {};
  switch (value->type()) {
    case element_type::UINT64: return {true, std::uint64_t(*value)};
    case element_type::INT64: {
      const std::int64_t signedValue = *value;
      if (signedValue < 0) return {false, std::nullopt};
      return {true, static_cast<std::uint64_t>(signedValue)};
    }
    default: return {false, std::nullopt};
  }
}

FieldRead<std::int32_t> readInt32(const simdjson::dom::object& object, std::string_view key) {
  const std::optional<element> value = presentValue(object, key);
  if (!value) return {};
  // A value beyond the signed 64-bit range comes as UINT64 and is out of range anyway.
  if (value->type() != element_type::INT64) return {false, std::nullopt};
  const std::optional<std::int32_t> checked = checkedInt32(std::int64_t(*value));
  if (!checked) return {false, std::nullopt};
  return {true, checked};
}

std::optional<ProcessReading> readProcess(const element& value) {
  simdjson::dom::object object;
  if (value.get(object) != simdjson::SUCCESS) return std::nullopt;
  const FieldRead<std::int32_t> id = readInt32(object, "id");
  const FieldRead<std::string> name = readString(object, "name");
  const FieldRead<std::string> executableName = readString(object, "executableName");
  const FieldRead<double> cpu = readNumber(object, "cpu");
  const FieldRead<std::uint64_t> memory = readUnsigned(object, "memory");
  const FieldRead<double> gpu = readNumber(object, "gpuMillisecondsPerSecond");
  const FieldRead<double> disk = readNumber(object, "diskMegabytesPerSecond");
  const FieldRead<double> energy = readNumber(object, "energyImpact");
  if (!id.value || !name.value) return std::nullopt;
  if (!executableName.ok || !cpu.ok || !memory.ok || !gpu.ok || !disk.ok || !energy.ok) return std::nullopt;
  return ProcessReading(*id.value, *name.value, executableName.value, cpu.value, memory.value, gpu.value,
                        disk.value, energy.value);
}

std::optional<element> parseDocument(simdjson::dom::parser& parser, std::string_view json) {
  if (parser.allocate(json.size(), maxDepth) != simdjson::SUCCESS) return std::nullopt;
  element root;
  if (parser.parse(json.data(), json.size(), true).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

}  // namespace

std::optional<std::int32_t> checkedInt32(std::int64_t value) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

void writeJson(platform::JsonWriter& writer, const ProcessReading& reading) {
  writer.beginObject();
  writer.field("id", reading.id);
  writer.field("name", reading.name);
  writer.field("executableName", reading.executableName);
  writer.field("cpu", reading.cpu);
  writer.field("memory", reading.memory);
  writer.field("gpuMillisecondsPerSecond", reading.gpuMillisecondsPerSecond);
  writer.field("diskMegabytesPerSecond", reading.diskMegabytesPerSecond);
  writer.field("energyImpact", reading.energyImpact);
  writer.endObject();
}

void writeJson(platform::JsonWriter& writer, const EnergyReport& report) {
  writer.beginObject();
  writer.field("processes", report.processes);
  writer.field("seconds", report.seconds);
  writer.endObject();
}

std::optional<ProcessReading> ProcessReading::fromJson(std::string_view json) {
  simdjson::dom::parser parser;
  const std::optional<element> root = parseDocument(parser, json);
  if (!root) return std::nullopt;
  return readProcess(*root);
}

std::optional<EnergyReport> EnergyReport::fromJson(std::string_view json) {
  simdjson::dom::parser parser;
  const std::optional<element> root = parseDocument(parser, json);
  if (!root) return std::nullopt;
  simdjson::dom::object object;
  if (root->get(object) != simdjson::SUCCESS) return std::nullopt;

  std::optional<std::vector<ProcessReading>> processes;
  if (const std::optional<element> list = presentValue(object, "processes")) {
    simdjson::dom::array array;
    if (list->get(array) != simdjson::SUCCESS) return std::nullopt;
    processes.emplace();
    for (element item : array) {
      std::optional<ProcessReading> reading = readProcess(item);
      if (!reading) return std::nullopt;
      processes->push_back(std::move(*reading));
    }
  }
  const FieldRead<double> seconds = readNumber(object, "seconds");
  if (!seconds.ok) return std::nullopt;
  return EnergyReport(std::move(processes), seconds.value);
}

}  // namespace tessary::protocol
