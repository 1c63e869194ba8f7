#pragma once
// The seam between dispatch and the components: which measurement answers which operation.
#include <cstdint>

#include "platform/bytes.h"
#include "platform/json_encoder.h"
#include "protocol/helper_service.h"

namespace tessary {

struct MeasurementRequest {
  std::uint32_t userID = 0;
  bool frequent = false;
  const JsonEncoder& encoder;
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

  Measurement* forOperation(HelperService::Operation operation) const {
    switch (operation) {
      case HelperService::Operation::counters: return counters;
      case HelperService::Operation::energy:
      case HelperService::Operation::energyFrequent: return energy;
      case HelperService::Operation::hardware: return hardware;
    }
    return nullptr;
  }
};

}  // namespace tessary
