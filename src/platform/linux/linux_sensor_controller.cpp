#include "platform/linux/linux_sensor_controller.h"

#include <cstring>
#include <map>
#include <mutex>

#include "platform/linux/smc_stand_in.h"
#include "platform/linux/sysfs_sensor_keys.h"

namespace tessary::platform::linux_os {

namespace {

class LinuxSensorController final : public SensorController {
 public:
  explicit LinuxSensorController(std::string sysfsRoot) : sysfsRoot_(std::move(sysfsRoot)) {}

  ServiceObject matchingService(std::string_view className) override {
    if (className != smcServiceClass) return 0;
    std::shared_ptr<SensorKeySource> source = findSource();
    if (!source) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    ServiceObject service = nextHandle();
    services_.emplace(service, std::move(source));
    return service;
  }

  ServiceStatus open(ServiceObject service, std::uint32_t type, ConnectionHandle& connection) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = services_.find(service);
    if (found == services_.end() || type != 0) return serviceBadArgument;
    connection = nextHandle();
    connections_.emplace(connection, found->second);
    return serviceSuccess;
  }

  void release(ServiceObject service) override {
    std::lock_guard<std::mutex> guard(mutex_);
    services_.erase(service);
  }

  ServiceStatus callStructMethod(ConnectionHandle connection, std::uint32_t selector, const std::uint8_t* input,
                                 std::size_t inputSize, std::uint8_t* output, std::size_t& outputSize) override {
    std::shared_ptr<SensorKeySource> source;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto found = connections_.find(connection);
      if (found == connections_.end()) return serviceBadArgument;
      source = found->second;
    }
    if (selector != smcSelector || input == nullptr || output == nullptr || inputSize != parameterBlockSize ||
        outputSize < parameterBlockSize)
      return serviceBadArgument;
    ParameterBlock request;
    std::memcpy(request.data(), input, request.size());
    std::optional<ParameterBlock> reply = answerSMCRequest(
        request, [&source](std::uint32_t key, bool withValue) { return source->lookup(key, withValue); });
    if (!reply) return serviceError;
    std::memcpy(output, reply->data(), reply->size());
    outputSize = reply->size();
    return serviceSuccess;
  }

  ServiceStatus close(ConnectionHandle connection) override {
    std::lock_guard<std::mutex> guard(mutex_);
    return connections_.erase(connection) == 1 ? serviceSuccess : serviceBadArgument;
  }

 private:
  // The applesmc source is kept once found: it caches the driver's key table. hwmon is looked
  // at afresh each time, since its numbering changes when drivers load.
  std::shared_ptr<SensorKeySource> findSource() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (applesmc_) return applesmc_;
    }
    if (std::shared_ptr<SensorKeySource> applesmc = findApplesmcKeys(sysfsRoot_)) {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!applesmc_) applesmc_ = std::move(applesmc);
      return applesmc_;
    }
    return findHwmonKeys(sysfsRoot_);
  }

  // Handles are never 0.
  std::uint32_t nextHandle() {
    if (++lastHandle_ == 0) ++lastHandle_;
    return lastHandle_;
  }

  const std::string sysfsRoot_;
  std::mutex mutex_;
  std::shared_ptr<SensorKeySource> applesmc_;
  std::map<ServiceObject, std::shared_ptr<SensorKeySource>> services_;
  std::map<ConnectionHandle, std::shared_ptr<SensorKeySource>> connections_;
  std::uint32_t lastHandle_ = 0;
};

}  // namespace

std::unique_ptr<SensorController> makeLinuxSensorController(std::string sysfsRoot) {
  return std::make_unique<LinuxSensorController>(std::move(sysfsRoot));
}

}  // namespace tessary::platform::linux_os
