#pragma once
// Where the controller stand-in finds its keys under a sysfs root: the applesmc driver's raw
// key files, or else the CPU package sensor of hwmon (and a second CPU sensor) as "sp78" keys.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/smc_stand_in.h"

namespace tessary::platform::linux_os {

class SensorKeySource {
 public:
  virtual ~SensorKeySource() = default;
  // Safe to call from several threads at once.
  virtual KeyLookup lookup(std::uint32_t key, bool withValue) = 0;
};

// The applesmc driver's keys, served raw, or nothing when the driver is not there.
std::shared_ptr<SensorKeySource> findApplesmcKeys(const std::string& sysfsRoot);

// "TC0D" from the CPU package sensor and "TC0P" from a second CPU sensor, as found now in
// hwmon and the thermal zones; nothing when neither exists.
std::shared_ptr<SensorKeySource> findHwmonKeys(const std::string& sysfsRoot);

}  // namespace tessary::platform::linux_os
