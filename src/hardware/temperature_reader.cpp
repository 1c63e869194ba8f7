#include "hardware/temperature_reader.h"

#include "hardware/smc_connection.h"

namespace tessary::hardware {

namespace {
// Written so that a NaN fails as well.
bool accepted(double celsius) {
  return celsius >= TemperatureReader::lowestAccepted && celsius <= TemperatureReader::highestAccepted;
}
}  // namespace

Temperatures TemperatureReader::read(platform::SensorController& controller) {
  Temperatures result;
  std::optional<SMCConnection> connection = SMCConnection::open(controller);
  if (!connection) return result;
  if (std::optional<double> die = connection->temperature(firstCPUKey); die && accepted(*die)) {
    result.cpu = protocol::CPUTemperature(*die, false);
  } else if (std::optional<double> proximity = connection->temperature(secondCPUKey);
             proximity && accepted(*proximity)) {
    result.cpu = protocol::CPUTemperature(*proximity, true);
  }
  connection.reset();  // closed before the caller sees the result
  return result;
}

}  // namespace tessary::hardware
