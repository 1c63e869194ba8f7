#include "daemon/hardware_measurement.h"

#include "protocol/hardware_reading.h"
#include "hardware/temperature_reader.h"

namespace tessary {

Reply HardwareMeasurement::measure(const MeasurementRequest& request) {
  Temperatures temperatures = TemperatureReader::read(controller_);
  HardwareReading reading(temperatures.cpu, {}, temperatures.gpu, temperatures.battery);
  return request.encoder.encode(reading);
}

}  // namespace tessary
