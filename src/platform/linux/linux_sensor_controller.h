#pragma once
#include <memory>
#include <string>

#include "platform/sensor_controller.h"

namespace tessary::platform::linux_os {

// The stand-in for the system management controller on Linux, reading the sensors under
// `sysfsRoot`: the applesmc driver's keys where it is loaded, else the CPU package sensor
// of hwmon as "TC0D" (and a second CPU sensor as "TC0P"). The service is missing when there
// is no sensor at all. Thread-safe.
std::unique_ptr<SensorController> makeLinuxSensorController(std::string sysfsRoot = "/sys");

}  // namespace tessary::platform::linux_os
