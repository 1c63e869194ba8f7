#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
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

// A shared measurement that records each run's users and each reply it makes. A user's reply
// is `answerFor(userID)`: by default the fixed answer.
class RecordingSharedMeasurement final : public service::SharedMeasurement {
 public:
  explicit RecordingSharedMeasurement(Reply answer)
      : answerFor([answer = std::move(answer)](std::uint32_t) { return answer; }) {}

  std::unique_ptr<Run> run(std::span<const std::uint32_t> userIDs) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      runs.emplace_back(userIDs.begin(), userIDs.end());
    }
    if (duringRun) duringRun();
    return std::make_unique<RecordingRun>(*this);
  }
  int runCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(runs.size());
  }

  std::function<Reply(std::uint32_t)> answerFor;
  std::function<void()> duringRun;  // inside each run, before it returns
  std::vector<std::vector<std::uint32_t>> runs;
  std::vector<std::uint32_t> repliesMadeFor;
  int runsAlive = 0;  // runs made and not yet destroyed

 private:
  class RecordingRun final : public Run {
   public:
    explicit RecordingRun(RecordingSharedMeasurement& owner) : owner_(owner) {
      std::lock_guard<std::mutex> guard(owner_.mutex_);
      ++owner_.runsAlive;
    }
    ~RecordingRun() override {
      std::lock_guard<std::mutex> guard(owner_.mutex_);
      --owner_.runsAlive;
    }
    Reply replyFor(std::uint32_t userID) override {
      {
        std::lock_guard<std::mutex> guard(owner_.mutex_);
        owner_.repliesMadeFor.push_back(userID);
      }
      return owner_.answerFor(userID);
    }

   private:
    RecordingSharedMeasurement& owner_;
  };

  std::mutex mutex_;
};

}  // namespace tessary::testing
