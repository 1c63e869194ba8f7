#pragma once
// Work queued per user and served round-robin across users on a platform queue, as the
// channel's admission is: at most `concurrency` pieces run at once and at most
// `runningPerUser` of one user's, so one user's flood waits behind itself and never in front
// of another user's turn. Work whose owner has gone is dropped unstarted.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/dispatch.h"

namespace tessary::service {

class FairWorkQueue {
 public:
  struct Work {
    std::uint32_t userID = 0;
    // Expired (or empty): the work is dropped instead of run.
    std::weak_ptr<const void> owner;
    std::function<void()> run;
    std::function<void()> drop;
  };
  struct Limits {
    std::size_t concurrency = 4;  // the platform queue's threads
    std::size_t runningPerUser = 1;
  };

  // `queue` gives the platform queue the work runs on, made when first asked for.
  FairWorkQueue(std::function<platform::WorkQueue&()> queue, Limits limits);
  FairWorkQueue(const FairWorkQueue&) = delete;
  FairWorkQueue& operator=(const FairWorkQueue&) = delete;

  void submit(Work work);
  // Work waiting for its turn (not yet started).
  std::size_t queued() const;

 private:
  // One server on a platform thread: takes turns until no user has work it may start.
  void serve();
  // Under the lock: the next piece from the first user in the rotation below its bound of
  // running work, or false when there is none.
  bool takeNextLocked(Work& next);

  const std::function<platform::WorkQueue&()> queue_;
  const Limits limits_;
  mutable std::mutex mutex_;
  // Users with queued work, in the order they are served; each appears once.
  std::list<std::uint32_t> rotation_;
  std::unordered_map<std::uint32_t, std::deque<Work>> queued_;
  std::unordered_map<std::uint32_t, std::size_t> running_;  // only users with some
  std::size_t queuedCount_ = 0;
  std::size_t servers_ = 0;  // posted to the platform queue and not yet done
};

}  // namespace tessary::service
