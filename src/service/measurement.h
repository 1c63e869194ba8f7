#pragma once
// The seam between dispatch and the components: which measurement answers which operation.
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "platform/json_encoder.h"
#include "protocol/helper_service.h"

namespace tessary::service {

struct MeasurementRequest {
  std::uint32_t userID = 0;
  bool frequent = false;
  const platform::JsonEncoder& encoder;
};

// A component's measurement. Runs on a collect-queue thread, may run several at once, and
// has released every lock it took before it returns. It never calls the reply itself.
class Measurement {
 public:
  virtual ~Measurement() = default;
  virtual Reply measure(const MeasurementRequest& request) = 0;
};

// A measurement of which one run answers every request waiting for it, each reply made for
// its own user: the process walk, which costs the same for one requester as for many.
class SharedMeasurement {
 public:
  class Run {
   public:
    virtual ~Run() = default;
    // The reply for one of the users the run was taken for; what that user may see of it.
    virtual Reply replyFor(std::uint32_t userID) = 0;
  };
  virtual ~SharedMeasurement() = default;
  // One run for every user in `userIDs` (each once). Runs one at a time, and has released
  // every lock it took before it returns.
  virtual std::unique_ptr<Run> run(std::span<const std::uint32_t> userIDs) = 0;
};

// A measurement left null is not built: its operation is answered with nothing.
struct MeasurementTable {
  SharedMeasurement* counters = nullptr;
  Measurement* energy = nullptr;
  Measurement* hardware = nullptr;

  // The measurement of each operation but "counters", which is shared.
  Measurement* forOperation(protocol::HelperService::Operation operation) const {
    switch (operation) {
      case protocol::HelperService::Operation::counters: return nullptr;
      case protocol::HelperService::Operation::energy:
      case protocol::HelperService::Operation::energyFrequent: return energy;
      case protocol::HelperService::Operation::hardware: return hardware;
    }
    return nullptr;
  }
};

}  // namespace tessary::service
