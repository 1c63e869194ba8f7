#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"

namespace tessary::platform::fake {

// Queues whose work runs only when a test says so, with a virtual time for delayed work.
class ManualQueue final : public WorkQueue {
 public:
  explicit ManualQueue(QueueAttributes attributes) : attributes(std::move(attributes)) {}

  void async(std::function<void()> work) override;
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override;

  // Runs queued work (also work queued while running) until none is ready; returns how many ran.
  std::size_t runReady();
  // Moves the virtual time forward and runs what has become due, in deadline order.
  std::size_t advance(std::chrono::nanoseconds by);
  std::size_t pending() const;
  std::size_t pendingDelayed() const;

  const QueueAttributes attributes;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> ready_;
  std::multimap<std::chrono::nanoseconds, std::function<void()>> delayed_;
  std::chrono::nanoseconds now_{0};
};

class ManualDispatch final : public Dispatch {
 public:
  std::unique_ptr<WorkQueue> makeQueue(const QueueAttributes& attributes) override;
  WorkQueue& global(QualityOfService qos) override;

  ManualQueue& globalQueue(QualityOfService qos) { return static_cast<ManualQueue&>(global(qos)); }
  // Every queue made through makeQueue, in creation order (owned by their callers).
  std::vector<ManualQueue*> madeQueues() const;
  // The first queue made with that label; null when none was.
  ManualQueue* queueLabelled(std::string_view label) const;

 private:
  mutable std::mutex mutex_;
  std::vector<ManualQueue*> made_;
  std::map<QualityOfService, std::unique_ptr<ManualQueue>> globals_;
};

}  // namespace tessary::platform::fake
