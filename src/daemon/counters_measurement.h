#pragma once
// The measurement behind a "counters" request: one sample for the requester, then its binary
// form. The sample's lock is released before the encoding starts.
#include "counters/counters.h"
#include "service/measurement.h"

namespace tessary::daemon {

class CountersMeasurement final : public service::Measurement {
 public:
  explicit CountersMeasurement(counters::Counters& counters) : counters_(counters) {}

  // Always bytes, never nothing: at worst a snapshot with no processes.
  Reply measure(const service::MeasurementRequest& request) override {
    const protocol::CounterSnapshot snapshot = counters_.takeSnapshot(request.userID);
    return snapshot.encoded();
  }

 private:
  counters::Counters& counters_;
};

}  // namespace tessary::daemon
