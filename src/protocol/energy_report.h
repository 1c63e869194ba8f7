#pragma once
// The records of an energy reply and their JSON form. Writing leaves absent fields out;
// reading enforces the format's rules: required keys present with the right kind, optional
// keys missing or null read as absent, integers within their ranges, unknown keys ignored,
// and one bad reading fails the whole report.
#include <cstdint>
#include <functional>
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

// Beside the two fields of the format, two that a reader written to it passes over (it
// ignores keys it does not name): how long before the reply the newest report ended, and the
// package energy measured since the service started. Both stand only beside a process list.
struct EnergyReport {
  EnergyReport(std::optional<std::vector<ProcessReading>> processes, std::optional<double> seconds,
               std::optional<double> ageSeconds = std::nullopt, std::optional<double> packageJoules = std::nullopt)
      : processes(std::move(processes)), seconds(seconds), ageSeconds(ageSeconds), packageJoules(packageJoules) {}

  std::optional<std::vector<ProcessReading>> processes;
  std::optional<double> seconds;
  // Seconds from the end of the newest report averaged to the reply: the window reaches back
  // from the reply no further than `ageSeconds` + `seconds` (at most 60).
  std::optional<double> ageSeconds;
  // Joules the processor packages took (powercap), summed over every report since the service
  // started, where the machine measures it: a counter that only grows.
  std::optional<double> packageJoules;

  bool operator==(const EnergyReport&) const = default;

  static std::optional<EnergyReport> fromJson(std::string_view json);
  // The same report read one process at a time: each reading goes to `each` as it is read
  // and is not kept, so that a list of tens of thousands of processes takes the memory of
  // one. `processes` is then an empty list where the report has one. Nothing when the text
  // is not a report; `each` may have been given some of its readings by then.
  static std::optional<EnergyReport> read(std::string_view json, const std::function<void(ProcessReading&&)>& each);
};

void writeJson(platform::JsonWriter& writer, const ProcessReading& reading);
void writeJson(platform::JsonWriter& writer, const EnergyReport& report);

// A JSON integer as a signed 32-bit value, or nothing when it lies outside that range.
std::optional<std::int32_t> checkedInt32(std::int64_t value);

}  // namespace tessary::protocol
