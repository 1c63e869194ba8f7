#pragma once
// The records of an energy reply and their JSON form. Writing leaves absent fields out;
// reading enforces the format's rules: required keys present with the right kind, optional
// keys missing or null read as absent, integers within their ranges, unknown keys ignored,
// and one bad reading fails the whole report.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_encoder.h"

namespace tessary::protocol {

struct ProcessReading {
  ProcessReading(std::int32_t id, std::string name, std::optional<std::string> executableName = std::nullopt,
                 std::optional<double> cpu = std::nullopt, std::optional<std::uint64_t> memory = std::nullopt,
                 std::optional<double> gpuMillisecondsPerSecond = std::nullopt,
                 std::optional<double> diskMegabytesPerSecond = std::nullopt,
                 std::optional<double> energyImpact = std::nullopt)
      : id(id),
        name(std::move(name)),
        executableName(std::move(executableName)),
        cpu(cpu),
        memory(memory),
        gpuMillisecondsPerSecond(gpuMillisecondsPerSecond),
        diskMegabytesPerSecond(diskMegabytesPerSecond),
        energyImpact(energyImpact) {}

  // `id` and `name` are fixed at construction (const members would forbid assignment of
  // whole records, which plain values need, so they are simply not changed).
  std::int32_t id;
  std::string name;
  std::optional<std::string> executableName;
  std::optional<double> cpu;
  std::optional<std::uint64_t> memory;
  std::optional<double> gpuMillisecondsPerSecond;
  std::optional<double> diskMegabytesPerSecond;
  std::optional<double> energyImpact;

  bool operator==(const ProcessReading&) const = default;

  static std::optional<ProcessReading> fromJson(std::string_view json);
};

struct EnergyReport {
  EnergyReport(std::optional<std::vector<ProcessReading>> processes, std::optional<double> seconds)
      : processes(std::move(processes)), seconds(seconds) {}

  std::optional<std::vector<ProcessReading>> processes;
  std::optional<double> seconds;

  bool operator==(const EnergyReport&) const = default;

  static std::optional<EnergyReport> fromJson(std::string_view json);
};

void writeJson(platform::JsonWriter& writer, const ProcessReading& reading);
void writeJson(platform::JsonWriter& writer, const EnergyReport& report);

// A JSON integer as a signed 32-bit value, or nothing when it lies outside that range.
std::optional<std::int32_t> checkedInt32(std::int64_t value);

}  // namespace tessary::protocol
