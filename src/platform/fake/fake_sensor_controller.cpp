#include "platform/fake/fake_sensor_controller.h"

#include <algorithm>
#include <cstring>

namespace tessary::platform::fake {

using Layout = ParameterBlockLayout;

void FakeSensorController::setKey(std::uint32_t key, std::uint32_t type, std::vector<std::uint8_t> data) {
  FakeSMCKey entry;
  entry.type = type;
  entry.dataSize = static_cast<std::uint32_t>(data.size());
  entry.data = std::move(data);
  setKey(key, std::move(entry));
}

void FakeSensorController::setKey(std::uint32_t key, FakeSMCKey entry) {
  std::lock_guard<std::mutex> guard(mutex_);
  keys_[key] = std::move(entry);
}

ServiceObject FakeSensorController::matchingService(std::string_view className) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_.matches;
  if (!serviceExists || className != smcServiceClass) return 0;
  ServiceObject service = nextHandle_++;
  services_.insert(service);
  ++counts_.heldServices;
  return service;
}

ServiceStatus FakeSensorController::open(ServiceObject service, std::uint32_t type, ConnectionHandle& connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (services_.count(service) == 0 || type != 0) return serviceBadArgument;
  if (openStatus != serviceSuccess) return openStatus;
  connection = nextHandle_++;
  connections_.insert(connection);
  ++counts_.opens;
  ++counts_.openConnections;
  return serviceSuccess;
}

void FakeSensorController::release(ServiceObject service) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_.releases;
  if (services_.erase(service) == 0) {
    ++counts_.badReleases;
    return;
  }
  --counts_.heldServices;
}

ServiceStatus FakeSensorController::callStructMethod(ConnectionHandle connection, std::uint32_t selector,
                                                     const std::uint8_t* input, std::size_t inputSize,
                                                     std::uint8_t* output, std::size_t& outputSize) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (connections_.count(connection) == 0 || selector != smcSelector || inputSize != parameterBlockSize ||
      outputSize != parameterBlockSize)
    return serviceBadArgument;
  ParameterBlock request;
  std::memcpy(request.data(), input, request.size());
  requests_.push_back(request);
  if (callStatus != serviceSuccess) return callStatus;

  ParameterBlock reply{};
  const std::uint32_t key = loadLittleEndian<std::uint32_t>(request, Layout::key);
  storeLittleEndian<std::uint32_t>(reply, Layout::key, key);
  auto found = keys_.find(key);
  if (found == keys_.end()) {
    reply[Layout::result] = keyNotFound;
  } else if (request[Layout::command] == smcCommandKeyInfo) {
    storeLittleEndian<std::uint32_t>(reply, Layout::dataSize, found->second.dataSize);
    storeLittleEndian<std::uint32_t>(reply, Layout::dataType, found->second.type);
    reply[Layout::result] = found->second.keyInfoResult;
  } else if (request[Layout::command] == smcCommandReadKey) {
    const std::vector<std::uint8_t>& data = found->second.data;
    std::copy_n(data.begin(), std::min(data.size(), Layout::maxDataSize), reply.begin() + Layout::data);
    reply[Layout::result] = found->second.readResult;
  } else {
    reply[Layout::result] = keyNotFound;
  }
  std::memcpy(output, reply.data(), reply.size());
  if (replySize) outputSize = *replySize;
  return serviceSuccess;
}

ServiceStatus FakeSensorController::close(ConnectionHandle connection) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (connections_.erase(connection) == 0) {
    ++counts_.badCloses;
    return serviceBadArgument;
  }
  ++counts_.closes;
  --counts_.openConnections;
  return serviceSuccess;
}

FakeSensorController::Counts FakeSensorController::counts() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_;
}

std::vector<ParameterBlock> FakeSensorController::requests() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return requests_;
}

std::vector<ParameterBlock> FakeSensorController::requestsFor(std::uint32_t key) const {
  std::vector<ParameterBlock> matching;
  for (const ParameterBlock& request : requests())
    if (loadLittleEndian<std::uint32_t>(request, Layout::key) == key) matching.push_back(request);
  return matching;
}

}  // namespace tessary::platform::fake
