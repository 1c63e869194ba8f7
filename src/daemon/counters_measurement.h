#pragma once
// The measurement behind "counters": one process walk for every requester waiting for it,
// which writes each requester's own part of it in the binary form as it goes. The sample's
// lock is released before any reply is handed over.
#include <memory>
#include <span>

#include "counters/counters.h"
#include "service/measurement.h"

namespace tessary::daemon {

class CountersMeasurement final : public service::SharedMeasurement {
 public:
  explicit CountersMeasurement(counters::Counters& counters) : counters_(counters) {}

  // Always bytes, never nothing: at worst a snapshot with no processes.
  std::unique_ptr<Run> run(std::span<const std::uint32_t> userIDs) override {
    return std::make_unique<SampleRun>(counters_.takeSample(userIDs));
  }

 private:
  // Hands each user's reply over as the walk wrote it, without a copy.
  class SampleRun final : public Run {
   public:
    explicit SampleRun(counters::Counters::Sample sample) : sample_(std::move(sample)) {}
    Reply replyFor(std::uint32_t userID) override { return sample_.takeReply(userID); }

   private:
    counters::Counters::Sample sample_;
  };

  counters::Counters& counters_;
};

}  // namespace tessary::daemon
