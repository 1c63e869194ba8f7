#pragma once
// An in-memory controller: a table of keys answered like the real one, every request block
// recorded, counts of every service object and connection taken and given back, and knobs
// for each failure of the calls.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/sensor_controller.h"

namespace tessary::platform::fake {

struct FakeSMCKey {
  std::uint32_t type = 0;
  // What the key-information reply gives as the size; may disagree with `data` on purpose.
  std::uint32_t dataSize = 0;
  // Copied into a read reply from offset 48 (at most 32 bytes).
  std::vector<std::uint8_t> data;
  std::uint8_t keyInfoResult = 0;
  std::uint8_t readResult = 0;
};

class FakeSensorController final : public SensorController {
 public:
  // A key whose size is that of its bytes.
  void setKey(std::uint32_t key, std::uint32_t type, std::vector<std::uint8_t> data);
  void setKey(std::uint32_t key, FakeSMCKey entry);

  ServiceObject matchingService(std::string_view className) override;
  ServiceStatus open(ServiceObject service, std::uint32_t type, ConnectionHandle& connection) override;
  void release(ServiceObject service) override;
  ServiceStatus callStructMethod(ConnectionHandle connection, std::uint32_t selector, const std::uint8_t* input,
                                 std::size_t inputSize, std::uint8_t* output, std::size_t& outputSize) override;
  ServiceStatus close(ConnectionHandle connection) override;

  // Knobs.
  bool serviceExists = true;
  ServiceStatus openStatus = serviceSuccess;
  ServiceStatus callStatus = serviceSuccess;
  std::optional<std::size_t> replySize;  // when set, the size a call reports back

  struct Counts {
    int matches = 0;
    int releases = 0;
    int opens = 0;        // successful opens
    int closes = 0;       // closes of an open connection
    int badReleases = 0;  // releases of an object not held
    int badCloses = 0;    // closes of a connection not open, or closed twice
    int openConnections = 0;
    int heldServices = 0;
  };
  Counts counts() const;
  // Every request block, in order, and the requests for one key.
  std::vector<ParameterBlock> requests() const;
  std::vector<ParameterBlock> requestsFor(std::uint32_t key) const;

  static constexpr std::uint8_t keyNotFound = 0x84;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, FakeSMCKey> keys_;
  std::set<ServiceObject> services_;
  std::set<ConnectionHandle> connections_;
  std::uint32_t nextHandle_ = 1;
  Counts counts_;
  std::vector<ParameterBlock> requests_;
};

}  // namespace tessary::platform::fake
