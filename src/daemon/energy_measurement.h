#pragma once
// The measurement behind "energy" and "energyFrequent": the monitor's averaged report as
// JSON, written after the monitor's lock has been released.
#include "energy/energy_monitor.h"
#include "service/measurement.h"

namespace tessary::daemon {

class EnergyMeasurement final : public service::Measurement {
 public:
  explicit EnergyMeasurement(energy::EnergyMonitor& monitor) : monitor_(monitor) {}

  Reply measure(const service::MeasurementRequest& request) override {
    const std::optional<protocol::EnergyReport> report = monitor_.request(request.frequent);
    if (!report) return std::nullopt;
    return request.encoder.encode(*report);
  }

 private:
  energy::EnergyMonitor& monitor_;
};

}  // namespace tessary::daemon
