#pragma once
// The collect work of every session. Every user shares this root daemon, so no user's work
// may delay another's or grow without bound:
// - each user has at most `perUser` requests queued or running, all kinds together; one more
//   is answered at once with nothing, as a failed measurement is, and is not queued;
// - shared measurements (the process walk) run on a lane of their own, one run at a time,
//   each run answering every request waiting for it (SharedRunQueue);
// - every other measurement runs on the collect queue, served round-robin across users
//   (FairWorkQueue), so "hardware" and "energy" never wait behind a process walk;
// - a request whose connection has closed (its session is gone) is dropped unstarted.
// Both platform queues are made together on the first use of either, exactly once also when
// first calls race.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/bytes.h"
#include "platform/dispatch.h"
#include "platform/uptime.h"
#include "service/fair_work_queue.h"
#include "service/measurement.h"
#include "service/shared_run_queue.h"

namespace tessary::service {

struct CollectSettings {
  // Requests of one user queued or running at once, all kinds together: twice what one
  // connection may have in flight, so a pipelining client and a second one of the same user
  // never meet it, while 128 connections of one user cannot queue 32,768.
  std::size_t perUser = 512;
  // The collect queue's threads, and how many of them one user's work may hold at once.
  std::size_t concurrency = 4;
  std::size_t runningPerUser = 1;
  // Times the shared runs so that a run from idle can gather the requests sent with the
  // first; none without it.
  const platform::Uptime* clock = nullptr;
};

class CollectQueue {
 public:
  static platform::QueueAttributes attributes() {
    return {"TessaryHelper.collect", platform::QualityOfService::utility, /*concurrent=*/true};
  }
  // The lane of the shared runs: one at a time, so one thread (shared by every shared
  // measurement; there is one, the process walk).
  static platform::QueueAttributes sharedRunAttributes() {
    return {"TessaryHelper.walk", platform::QualityOfService::utility, /*concurrent=*/false};
  }

  explicit CollectQueue(platform::Dispatch& dispatch, CollectSettings settings = {});
  CollectQueue(const CollectQueue&) = delete;
  CollectQueue& operator=(const CollectQueue&) = delete;

  // `owner` expires when the connection that asked has closed. `reply` is called exactly
  // once: with what `work` gives, or with nothing when the user is at its bound (at once, on
  // this thread), when the owner has gone before the work started, or when the work throws.
  void submit(std::uint32_t userID, std::weak_ptr<const void> owner, std::function<Reply()> work,
              std::function<void(SharedReply)> reply);
  // The same for a shared measurement: its reply comes from a run shared with every request
  // waiting for it.
  void submitShared(std::uint32_t userID, std::weak_ptr<const void> owner, SharedMeasurement& measurement,
                    std::function<void(SharedReply)> reply);

  // Requests of `userID` queued or running now.
  std::size_t outstanding(std::uint32_t userID) const;

 private:
  // Counts a request of `userID`; false when the user is at its bound.
  bool take(std::uint32_t userID);
  void release(std::uint32_t userID);
  // `reply`, first giving the request's place back.
  std::function<void(SharedReply)> releasing(std::uint32_t userID, std::function<void(SharedReply)> reply);
  void makeQueues();
  platform::WorkQueue& collectQueue();
  SharedRunQueue& laneFor(SharedMeasurement& measurement);

  platform::Dispatch& dispatch_;
  const CollectSettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, std::size_t> outstanding_;  // only users with some
  FairWorkQueue fair_;
  std::unordered_map<SharedMeasurement*, std::unique_ptr<SharedRunQueue>> shared_;  // under mutex_
  // The platform queues last, so that they go first (and run or drop their pending work)
  // while everything that work reaches is still here.
  std::once_flag made_;
  std::unique_ptr<platform::WorkQueue> queue_;
  std::unique_ptr<platform::WorkQueue> sharedRunQueue_;
};

}  // namespace tessary::service
