#pragma once
// The seam between dispatch and the components: which measurement answers which operation.
#include <cstdint>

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

// A measurement left null is not built: its operation is answered with nothing.
struct MeasurementTable {
  Measurement* counters = nullptr;
  Measurement* energy = nullptr;
  Measurement* hardware = nullptr;

  Measurement* forOperation(protocol::HelperService::Operation operation) const {
    switch (operation) {
      case protocol::HelperService::Operation::counters: return counters;
      case protocol::HelperService::Operation::energy:
      case protocol::HelperService::Operation::energyFrequent: return energy;
      case protocol::HelperService::Operation::hardware: return hardware;
    }
    return nullptr;
  }
};

}  // namespace tessary::service
