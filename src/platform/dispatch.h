#pragma once
// Work queues: the stand-in for dispatch queues and timers.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tessary::platform {

enum class QualityOfService { background, utility, standard, userInitiated, userInteractive };

struct QueueAttributes {
  std::string label;
  QualityOfService qos = QualityOfService::standard;
  bool concurrent = false;
};

class WorkQueue {
 public:
  virtual ~WorkQueue() = default;
  // Runs `work` exactly once, some time after this returns.
  virtual void async(std::function<void()> work) = 0;
  // Runs `work` exactly once, not before `delay` has passed.
  virtual void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) = 0;
};

class Dispatch {
 public:
  virtual ~Dispatch() = default;
  virtual std::unique_ptr<WorkQueue> makeQueue(const QueueAttributes& attributes) = 0;
  // The process-wide concurrent queue of that quality of service; lives as long as `this`.
  virtual WorkQueue& global(QualityOfService qos) = 0;
};

}  // namespace tessary::platform
