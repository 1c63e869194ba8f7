#pragma once
// The measurement behind "energy" and "energyFrequent": the monitor's averaged report as
// JSON, written after the monitor's lock has been released.
#include "energy/energy_monitor.h"
#include "service/measurement.h"

namespace tessary {

class EnergyMeasurement final : public Measurement {
 public:
  explicit EnergyMeasurement(EnergyMonitor& monitor) : monitor_(monitor) {}

  Reply measure(const MeasurementRequest& request) override {
    const std::optional<EnergyReport> report = monitor_.request(request.frequent);
    if (!report) return std::nullopt;
    return request.encoder.encode(*report);
  }

 private:
  EnergyMonitor& monitor_;
};

}  // namespace tessary
