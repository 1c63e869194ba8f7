#pragma once
// The measurement behind "energy" and "energyFrequent": the monitor's averaged report, cut to
// what the requester may see by each process's owner now, as JSON, written after the
// monitor's lock has been released.
#include "energy/energy_monitor.h"
#include "energy/energy_visibility.h"
#include "platform/process_owners.h"
#include "service/measurement.h"

namespace tessary::daemon {

class EnergyMeasurement final : public service::Measurement {
 public:
  EnergyMeasurement(energy::EnergyMonitor& monitor, platform::ProcessOwners& owners)
      : monitor_(monitor), owners_(owners) {}

  Reply measure(const service::MeasurementRequest& request) override {
    std::optional<energy::AveragedReport> averaged = monitor_.request(request.frequent);
    if (!averaged) return std::nullopt;
    energy::keepVisibleReadings(*averaged, request.userID, owners_);
    return request.encoder.encode(averaged->report);
  }

 private:
  energy::EnergyMonitor& monitor_;
  platform::ProcessOwners& owners_;
};

}  // namespace tessary::daemon
