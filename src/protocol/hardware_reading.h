#pragma once
// The reply of a "hardware" request and its JSON form. Fields fixed at construction are read
// through accessors; the changeable ones are plain members.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_encoder.h"

namespace tessary::protocol {

class CPUTemperature {
 public:
  CPUTemperature(double celsius, bool proximity, std::optional<bool> averaged = std::nullopt)
      : averaged(averaged), celsius_(celsius), proximity_(proximity) {}

  double celsius() const { return celsius_; }
  // True when the value came from the proximity sensor rather than the die.
  bool proximity() const { return proximity_; }
  // Marks an averaged value; the daemon never sets it.
  std::optional<bool> averaged;

  bool operator==(const CPUTemperature&) const = default;

 private:
  double celsius_;
  bool proximity_;
};

class CPUClusterFrequency {
 public:
  CPUClusterFrequency(std::string name, std::optional<double> megahertz)
      : name_(std::move(name)), megahertz_(megahertz) {}

  const std::string& name() const { return name_; }
  std::optional<double> megahertz() const { return megahertz_; }

  bool operator==(const CPUClusterFrequency&) const = default;

 private:
  std::string name_;
  std::optional<double> megahertz_;
};

class HardwareReading {
 public:
  explicit HardwareReading(std::optional<CPUTemperature> temperature, std::vector<CPUClusterFrequency> frequencies = {},
                           std::optional<double> gpuTemperature = std::nullopt,
                           std::optional<double> batteryTemperature = std::nullopt)
      : frequencies(std::move(frequencies)),
        gpuTemperature(gpuTemperature),
        batteryTemperature(batteryTemperature),
        temperature_(std::move(temperature)) {}

  const std::optional<CPUTemperature>& temperature() const { return temperature_; }
  std::vector<CPUClusterFrequency> frequencies;
  std::optional<double> gpuTemperature;
  std::optional<double> batteryTemperature;

  bool operator==(const HardwareReading&) const = default;

  // Reads the JSON form strictly: required keys present with the right kind, optional keys
  // missing or null, unknown keys ignored. Nothing when any of that fails.
  static std::optional<HardwareReading> fromJson(std::string_view text);

 private:
  std::optional<CPUTemperature> temperature_;
};

void writeJson(platform::JsonWriter& writer, const CPUTemperature& temperature);
void writeJson(platform::JsonWriter& writer, const CPUClusterFrequency& frequency);
void writeJson(platform::JsonWriter& writer, const HardwareReading& reading);

}  // namespace tessary::protocol
