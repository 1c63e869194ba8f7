#pragma once
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_launcher.h"

namespace tessary::platform::fake {

// Records every launch; with `failure` set, each launch fails with it.
class FakeProcessLauncher final : public ProcessLauncher {
 public:
  struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
  };

  Result<void> launchDetached(const std::string& executable, const std::vector<std::string>& arguments) override {
    std::function<void()> hook;
    Result<void> result;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      launches_.push_back(Launch{executable, arguments});
      hook = onLaunch;
      if (failure) result = *failure;
    }
    if (hook) hook();
    return result;
  }

  std::vector<Launch> launches() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return launches_;
  }

  std::optional<Failure> failure;  // the failure of every launch while set
  // Runs at each launch, after it is recorded (to see what else had happened by then).
  std::function<void()> onLaunch;

 private:
  mutable std::mutex mutex_;
  std::vector<Launch> launches_;
};

// Records the statuses the process was asked to end with, and returns.
class FakeProcessExit final : public ProcessExit {
 public:
  void exit(int status) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      statuses_.push_back(status);
      hook = onExit;
    }
    if (hook) hook();
  }
  std::vector<int> statuses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return statuses_;
  }
  std::function<void()> onExit;

 private:
  mutable std::mutex mutex_;
  std::vector<int> statuses_;
};

}  // namespace tessary::platform::fake
