#pragma once
// The "hardware" measurement: the CPU temperature as a HardwareReading in JSON.
#include "platform/sensor_controller.h"
#include "service/measurement.h"

namespace tessary::daemon {

class HardwareMeasurement final : public service::Measurement {
 public:
  // `controller` must outlive the measurement; it is used from several threads at once.
  explicit HardwareMeasurement(platform::SensorController& controller) : controller_(controller) {}
  Reply measure(const service::MeasurementRequest& request) override;

 private:
  platform::SensorController& controller_;
};

}  // namespace tessary::daemon
