#pragma once
// Reads the CPU temperature from the system management controller: the die sensor first,
// the proximity sensor only when the die sensor gives nothing usable.
#include <optional>
#include <string_view>

#include "platform/sensor_controller.h"
#include "protocol/hardware_reading.h"

namespace tessary::hardware {

// One reading. Only `cpu` is ever filled by the reader; the others have their place in the
// reply format.
struct Temperatures {
  Temperatures() = default;
  Temperatures(std::optional<protocol::CPUTemperature> cpu, std::optional<double> gpu, std::optional<double> battery)
      : cpu(std::move(cpu)), gpu(gpu), battery(battery) {}

  std::optional<protocol::CPUTemperature> cpu;
  std::optional<double> gpu;
  std::optional<double> battery;

  bool operator==(const Temperatures&) const = default;
};

struct TemperatureReader {
  TemperatureReader() = delete;

  static constexpr std::string_view firstCPUKey = "TC0D";
  static constexpr std::string_view secondCPUKey = "TC0P";
  static constexpr double lowestAccepted = 0.0;
  static constexpr double highestAccepted = 125.0;

  // Opens its own connection and has closed it before it returns; safe on several threads at
  // once. Whatever cannot be read is absent.
  static Temperatures read(platform::SensorController& controller);
};

}  // namespace tessary::hardware
