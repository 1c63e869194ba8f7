#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "service/measurement.h"

namespace tessary::testing {

// A measurement that records what it was asked and answers with a fixed reply.
class RecordingMeasurement final : public service::Measurement {
 public:
  explicit RecordingMeasurement(Reply answer) : answer_(std::move(answer)) {}
  Reply measure(const service::MeasurementRequest& request) override {
    calls.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    userIDs.push_back(request.userID);
    frequentFlags.push_back(request.frequent);
    return answer_;
  }
  std::atomic<int> calls{0};
  std::vector<std::uint32_t> userIDs;
  std::vector<bool> frequentFlags;

 private:
  std::mutex mutex_;
  Reply answer_;
};

}  // namespace tessary::testing
