#include "daemon/hardware_measurement.h"

#include "hardware/temperature_reader.h"
#include "protocol/hardware_reading.h"

namespace tessary::daemon {

Reply HardwareMeasurement::measure(const service::MeasurementRequest& request) {
  hardware::Temperatures temperatures = hardware::TemperatureReader::read(controller_);
  protocol::HardwareReading reading(temperatures.cpu, {}, temperatures.gpu, temperatures.battery);
  return request.encoder.encode(reading);
}

}  // namespace tessary::daemon
