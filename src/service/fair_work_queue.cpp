#include "service/fair_work_queue.h"

#include <algorithm>
#include <utility>

namespace tessary::service {

FairWorkQueue::FairWorkQueue(std::function<platform::WorkQueue&()> queue, Limits limits)
    : queue_(std::move(queue)),
      limits_{std::max<std::size_t>(1, limits.concurrency), std::max<std::size_t>(1, limits.runningPerUser)} {}

void FairWorkQueue::submit(Work work) {
  bool startServer = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& userWork = queued_[work.userID];
    if (userWork.empty()) rotation_.push_back(work.userID);
    userWork.push_back(std::move(work));
    ++queuedCount_;
    if (servers_ < limits_.concurrency) {
      ++servers_;
      startServer = true;
    }
  }
  // A server takes whichever work is due when it runs, not necessarily this one.
  if (startServer) queue_().async([this] { serve(); });
}

std::size_t FairWorkQueue::queued() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return queuedCount_;
}

bool FairWorkQueue::takeNextLocked(Work& next) {
  for (auto user = rotation_.begin(); user != rotation_.end(); ++user) {
    const auto running = running_.find(*user);
    if (running != running_.end() && running->second >= limits_.runningPerUser) continue;
    auto found = queued_.find(*user);
    next = std::move(found->second.front());
    found->second.pop_front();
    --queuedCount_;
    const std::uint32_t userID = *user;
    rotation_.erase(user);
    if (found->second.empty()) {
      queued_.erase(found);  // only users with work are kept, so the map shrinks after a flood
    } else {
      rotation_.push_back(userID);
    }
    ++running_[userID];
    return true;
  }
  return false;
}

void FairWorkQueue::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A user held back by its bound has work running, whose server comes back here when done.
  for (Work work; takeNextLocked(work);) {
    const std::uint32_t userID = work.userID;
    lock.unlock();
    try {
      if (work.owner.expired()) {
        if (work.drop) work.drop();
      } else if (work.run) {
        work.run();
      }
    } catch (...) {
      // The work answers its own failures; nothing it lets through may stop the server.
    }
    work = Work{};  // what the work held goes before the next is taken
    lock.lock();
    const auto running = running_.find(userID);
    if (--running->second == 0) running_.erase(running);
  }
  --servers_;
}

}  // namespace tessary::service
