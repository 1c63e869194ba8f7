#pragma once
// Requests answered by shared runs of one measurement (the process walk), one run at a time on
// a platform queue of their own, so that nothing else ever waits behind a run. Each run
// answers every request waiting when it starts: one run, one time stamp, each user's reply
// made once for all of that user's requests and shared by them (never copied per request),
// users in the order of their oldest request; the run, and the walk's data with it, is freed
// once every reply is made, before any is sent. A
// request that arrives while a run is on waits for the next run, which serves all of them. A
// request whose owner has gone is dropped before its run starts, and a run with nobody left
// to answer is not taken at all.
//
// A run that starts from idle first gathers: it waits a thirty-second of the last run's time
// (at most `maxGather`), so that requests sent together share one run rather than two. Every
// request from idle pays that wait: requests sent together arrive within microseconds, and a
// longer wait (it was an eighth) only slowed the single client of a quiet machine.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "platform/dispatch.h"
#include "platform/uptime.h"
#include "service/measurement.h"

namespace tessary::service {

class SharedRunQueue {
 public:
  struct Request {
    std::uint32_t userID = 0;
    // Expired (or empty): answered with nothing, never measured.
    std::weak_ptr<const void> owner;
    std::function<void(SharedReply)> reply;  // called exactly once
  };
  static constexpr std::uint64_t gatherFraction = 32;
  static constexpr std::chrono::milliseconds maxGather{50};

  // `queue` gives the platform queue the runs take place on, made when first asked for.
  // Without a clock nothing is gathered.
  SharedRunQueue(std::function<platform::WorkQueue&()> queue, SharedMeasurement& measurement,
                 const platform::Uptime* clock = nullptr);
  SharedRunQueue(const SharedRunQueue&) = delete;
  SharedRunQueue& operator=(const SharedRunQueue&) = delete;

  void submit(Request request);
  // Requests waiting for a run (not those of the run on now).
  std::size_t waiting() const;

 private:
  // The runs, one after another, until no request waits.
  void serve();
  // One run for `batch` (taken whole from the waiting list), every request answered.
  void runFor(std::vector<Request>& batch);
  std::chrono::nanoseconds gatherTime() const;

  const std::function<platform::WorkQueue&()> queue_;
  SharedMeasurement& measurement_;
  const platform::Uptime* const clock_;
  mutable std::mutex mutex_;
  std::vector<Request> waiting_;  // in order of arrival
  bool serving_ = false;          // a server is posted or running
  std::uint64_t lastRunNanoseconds_ = 0;
};

}  // namespace tessary::service
