#pragma once
// The measurement behind a "counters" request: one sample for the requester, then its binary
// form. The sample's lock is released before the encoding starts.
#include "counters/counters.h"
#include "service/measurement.h"

namespace tessary {

class CountersMeasurement final : public Measurement {
 public:
  explicit CountersMeasurement(Counters& counters) : counters_(counters) {}

  // Always bytes, never nothing: at worst a snapshot with no processes.
  Reply measure(const MeasurementRequest& request) override {
    const CounterSnapshot snapshot = counters_.takeSnapshot(request.userID);
    return snapshot.encoded();
  }

 private:
  Counters& counters_;
};

}  // namespace tessary
