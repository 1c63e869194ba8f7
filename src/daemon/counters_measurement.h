#pragma once
// The measurement behind "counters": one process walk for every requester waiting for it,
// then each requester's own part of it in the binary form, written straight from the sample.
// The sample's lock is released before any encoding starts.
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
    return std::make_unique<SampleRun>(counters_, counters_.takeSample(userIDs));
  }

 private:
  // Gives the walk's storage back when the replies are made: the next walk reuses it.
  class SampleRun final : public Run {
   public:
    SampleRun(counters::Counters& counters, counters::Counters::Sample sample)
        : counters_(counters), sample_(std::move(sample)) {}
    ~SampleRun() override { counters_.recycle(std::move(sample_)); }
    Reply replyFor(std::uint32_t userID) override { return sample_.encodedFor(userID); }

   private:
    counters::Counters& counters_;
    counters::Counters::Sample sample_;
  };

  counters::Counters& counters_;
};

}  // namespace tessary::daemon
