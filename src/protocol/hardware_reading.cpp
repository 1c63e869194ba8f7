#include "protocol/hardware_reading.h"

#include <simdjson.h>

namespace tessary::protocol {

void writeJson(platform::JsonWriter& writer, const CPUTemperature& temperature) {
  writer.beginObject();
  writer.field("celsius", temperature.celsius());
  writer.field("proximity", temperature.proximity());
  writer.field("averaged", temperature.averaged);
  writer.endObject();
}

void writeJson(platform::JsonWriter& writer, const CPUClusterFrequency& frequency) {
  writer.beginObject();
  writer.field("name", frequency.name());
  writer.field("megahertz", frequency.megahertz());
  writer.endObject();
}

void writeJson(platform::JsonWriter& writer, const HardwareReading& reading) {
  writer.beginObject();
  writer.field("temperature", reading.temperature());
  writer.field("frequencies", reading.frequencies);
  writer.field("gpuTemperature", reading.gpuTemperature);
  writer.field("batteryTemperature", reading.batteryTemperature);
  writer.endObject();
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// A field of an object: missing, null, or there.
std::optional<element> lookUp(const object& parent, std::string_view key) {
  element value;
  if (parent.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  if (value.is_null()) return std::nullopt;
  return value;
}

// Any JSON number, integral or not, as a double.
std::optional<double> asNumber(const element& value) {
  switch (value.type()) {
    case element_type::INT64: return static_cast<double>(value.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(value.get_uint64().value_unsafe());
    case element_type::DOUBLE: return value.get_double().value_unsafe();
    default: return std::nullopt;
  }
}

// The result of reading an optional key: `ok` is false when it is there with the wrong kind.
template <class T>
struct Optional {
  bool ok = true;
  std::optional<T> value;
};

Optional<double> optionalNumber(const object& parent, std::string_view key) {
  std::optional<element> value = lookUp(parent, key);
  if (!value) return {};
  std::optional<double> number = asNumber(*value);
  return {number.has_value(), number};
}

Optional<bool> optionalBoolean(const object& parent, std::string_view key) {
  std::optional<element> value = lookUp(parent, key);
  if (!value) return {};
  if (!value->is_bool()) return {false, std::nullopt};
  return {true, value->get_bool().value_unsafe()};
}

std::optional<object> asObject(const element& value) {
  object result;
  if (value.get_object().get(result) != simdjson::SUCCESS) return std::nullopt;
  return result;
}

std::optional<CPUTemperature> readTemperature(const element& value) {
  std::optional<object> fields = asObject(value);
  if (!fields) return std::nullopt;
  std::optional<element> celsiusValue = lookUp(*fields, "celsius");
  std::optional<element> proximityValue = lookUp(*fields, "proximity");
  if (!celsiusValue || !proximityValue || !proximityValue->is_bool()) return std::nullopt;
  std::optional<double> celsius = asNumber(*celsiusValue);
  Optional<bool> averaged = optionalBoolean(*fields, "averaged");
  if (!celsius || !averaged.ok) return std::nullopt;
  return CPUTemperature(*celsius, proximityValue->get_bool().value_unsafe(), averaged.value);
}

std::optional<CPUClusterFrequency> readFrequency(const element& value) {
  std::optional<object> fields = asObject(value);
  if (!fields) return std::nullopt;
  std::optional<element> nameValue = lookUp(*fields, "name");
  std::string_view name;
  if (!nameValue || nameValue->get_string().get(name) != simdjson::SUCCESS) return std::nullopt;
  Optional<double> megahertz = optionalNumber(*fields, "megahertz");
  if (!megahertz.ok) return std::nullopt;
  return CPUClusterFrequency(std::string(name), megahertz.value);
}

}  // namespace

std::optional<HardwareReading> HardwareReading::fromJson(std::string_view text) {
  // A parser per call: readings may be decoded on several threads at once.
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  std::optional<object> fields = asObject(root);
  if (!fields) return std::nullopt;

  std::optional<CPUTemperature> temperature;
  if (std::optional<element> value = lookUp(*fields, "temperature")) {
    temperature = readTemperature(*value);
    if (!temperature) return std::nullopt;
  }

  std::optional<element> frequencyValue = lookUp(*fields, "frequencies");
  simdjson::dom::array frequencyArray;
  if (!frequencyValue || frequencyValue->get_array().get(frequencyArray) != simdjson::SUCCESS) return std::nullopt;
  std::vector<CPUClusterFrequency> frequencies;
  for (element entry : frequencyArray) {
    std::optional<CPUClusterFrequency> frequency = readFrequency(entry);
    if (!frequency) return std::nullopt;
    frequencies.push_back(std::move(*frequency));
  }

  Optional<double> gpu = optionalNumber(*fields, "gpuTemperature");
  Optional<double> battery = optionalNumber(*fields, "batteryTemperature");
  if (!gpu.ok || !battery.ok) return std::nullopt;
  return HardwareReading(std::move(temperature), std::move(frequencies), gpu.value, battery.value);
}

}  // namespace tessary::protocol
