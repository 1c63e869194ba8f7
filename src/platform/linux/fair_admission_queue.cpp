#include "platform/linux/fair_admission_queue.h"

#include <algorithm>

namespace tessary::platform::linux_os {

FairAdmissionQueue::FairAdmissionQueue(std::size_t threads, std::size_t drainedAfter, std::function<void()> drained)
    : drainedAfter_(drainedAfter), drained_(std::move(drained)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) workers_.emplace_back([this] { work(); });
}

FairAdmissionQueue::~FairAdmissionQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
  queued_.clear();
}

void FairAdmissionQueue::submit(std::uint32_t userID, Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& jobs = queued_[userID];
    if (jobs.empty()) rotation_.push_back(userID);
    jobs.push_back(std::move(job));
    highWater_ = std::max(highWater_, ++pending_);
  }
  ready_.notify_one();
}

std::size_t FairAdmissionQueue::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_;
}

FairAdmissionQueue::Job FairAdmissionQueue::takeNext() {
  const std::uint32_t user = rotation_.front();
  rotation_.pop_front();
  auto found = queued_.find(user);
  Job job = std::move(found->second.front());
  found->second.pop_front();
  if (found->second.empty()) {
    queued_.erase(found);  // the map holds only users with work, so it shrinks after a flood
  } else {
    rotation_.push_back(user);
  }
  --pending_;
  return job;
}

void FairAdmissionQueue::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ready_.wait(lock, [this] { return stopping_ || pending_ > 0; });
    if (stopping_) return;
    Job job = takeNext();
    bool flooded = false;
    if (pending_ == 0 && drainedAfter_ > 0 && highWater_ >= drainedAfter_) {
      flooded = true;
      highWater_ = 0;
    }
    lock.unlock();
    job();
    job = nullptr;  // what the job held goes before the memory is given back
    if (flooded && drained_) drained_();
    lock.lock();
  }
}

}  // namespace tessary::platform::linux_os
