#include "protocol/hardware_reading.h"

#include <simdjson.h>

#include "protocol/json_fields.h"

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

std::optional<CPUTemperature> readTemperature(ondemand::object fields) {
  std::optional<double> celsius;
  std::optional<bool> proximity, averaged;
  const bool read = forEachField(fields, [&](std::string_view key, ondemand::value value) {
    if (key == "celsius") return keep(readNumber(value), celsius);
    if (key == "proximity") return keep(readBoolean(value), proximity);
    if (key == "averaged") return keep(readBoolean(value), averaged);
    return true;
  });
  if (!read || !celsius || !proximity) return std::nullopt;
  return CPUTemperature(*celsius, *proximity, averaged);
}

std::optional<CPUClusterFrequency> readFrequency(ondemand::value value) {
  ondemand::object fields;
  if (value.get_object().get(fields) != simdjson::SUCCESS) return std::nullopt;
  std::optional<std::string> name;
  std::optional<double> megahertz;
  const bool read = forEachField(fields, [&](std::string_view key, ondemand::value field) {
    if (key == "name") return keep(readString(field), name);
    if (key == "megahertz") return keep(readNumber(field), megahertz);
    return true;
  });
  if (!read || !name) return std::nullopt;
  return CPUClusterFrequency(std::move(*name), megahertz);
}

}  // namespace

std::optional<HardwareReading> HardwareReading::fromJson(std::string_view text) {
  // A parser per call: readings may be decoded on several threads at once.
  const std::unique_ptr<Document> parsed = parseObjectDocument(text);
  if (!parsed) return std::nullopt;
  ondemand::object fields;
  if (parsed->document.get_object().get(fields) != simdjson::SUCCESS) return std::nullopt;

  std::optional<CPUTemperature> temperature;
  std::optional<std::vector<CPUClusterFrequency>> frequencies;
  std::optional<double> gpu, battery;
  const bool read = forEachField(fields, [&](std::string_view key, ondemand::value value) {
    if (key == "gpuTemperature") return keep(readNumber(value), gpu);
    if (key == "batteryTemperature") return keep(readNumber(value), battery);
    if (key == "temperature") {
      temperature.reset();
      const FieldValue<ondemand::json_type> kind = kindOf(value);
      if (!kind || !kind.value()) return kind.ok();
      ondemand::object object;
      if (value.get_object().get(object) != simdjson::SUCCESS) return false;
      temperature = readTemperature(object);
      return temperature.has_value();
    }
    if (key == "frequencies") {
      frequencies.reset();
      ondemand::array array;
      if (value.get_array().get(array) != simdjson::SUCCESS) return false;  // null included: required
      frequencies.emplace();
      for (auto item : array) {
        ondemand::value element;
        if (std::move(item).get(element) != simdjson::SUCCESS) return false;
        std::optional<CPUClusterFrequency> frequency = readFrequency(element);
        if (!frequency) return false;
        frequencies->push_back(std::move(*frequency));
      }
      return true;
    }
    return true;
  });
  if (!read || !frequencies) return std::nullopt;
  return HardwareReading(std::move(temperature), std::move(*frequencies), gpu, battery);
}

}  // namespace tessary::protocol
