#include "platform/fake/manual_dispatch.h"

namespace tessary::platform::fake {

void ManualQueue::async(std::function<void()> work) {
  std::lock_guard<std::mutex> guard(mutex_);
  ready_.push_back(std::move(work));
}

void ManualQueue::asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) {
  std::lock_guard<std::mutex> guard(mutex_);
  delayed_.emplace(now_ + delay, std::move(work));
}

std::size_t ManualQueue::runReady() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (ready_.empty()) return ran;
      work = std::move(ready_.front());
      ready_.pop_front();
    }
    work();
    ++ran;
  }
}

std::size_t ManualQueue::advance(std::chrono::nanoseconds by) {
  std::size_t ran = runReady();
  std::chrono::nanoseconds target;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    target = now_ + by;
  }
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto first = delayed_.begin();
      if (first == delayed_.end() || first->first > target) {
        now_ = target;
        break;
      }
      now_ = first->first;
      work = std::move(first->second);
      delayed_.erase(first);
    }
    work();
    ++ran;
    ran += runReady();
  }
  return ran + runReady();
}

std::size_t ManualQueue::pending() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return ready_.size();
}

std::size_t ManualQueue::pendingDelayed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return delayed_.size();
}

std::unique_ptr<WorkQueue> ManualDispatch::makeQueue(const QueueAttributes& attributes) {
  auto queue = std::make_unique<ManualQueue>(attributes);
  std::lock_guard<std::mutex> guard(mutex_);
  made_.push_back(queue.get());
  return queue;
}

WorkQueue& ManualDispatch::global(QualityOfService qos) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto& queue = globals_[qos];
  if (!queue) queue = std::make_unique<ManualQueue>(QueueAttributes{"global", qos, true});
  return *queue;
}

std::vector<ManualQueue*> ManualDispatch::madeQueues() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return made_;
}

ManualQueue* ManualDispatch::queueLabelled(std::string_view label) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (ManualQueue* queue : made_) {
    if (queue->attributes.label == label) return queue;
  }
  return nullptr;
}

}  // namespace tessary::platform::fake
