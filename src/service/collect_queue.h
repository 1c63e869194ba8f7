#pragma once
// The one concurrent queue on which every measurement runs, made on first use.
#include <memory>
#include <mutex>

#include "platform/dispatch.h"

namespace tessary::service {

class CollectQueue {
 public:
  static platform::QueueAttributes attributes() {
    return {"TessaryHelper.collect", platform::QualityOfService::utility, /*concurrent=*/true};
  }

  explicit CollectQueue(platform::Dispatch& dispatch) : dispatch_(dispatch) {}

  // Exactly one queue is made, also when several first calls race.
  platform::WorkQueue& get() {
    std::call_once(made_, [this] { queue_ = dispatch_.makeQueue(attributes()); });
    return *queue_;
  }

 private:
  platform::Dispatch& dispatch_;
  std::once_flag made_;
  std::unique_ptr<platform::WorkQueue> queue_;
};

}  // namespace tessary::service
