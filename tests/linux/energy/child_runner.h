#pragma once
// Runs a child through the real launcher and collects what it wrote and how it ended.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/child_process_launcher.h"

namespace tessary::testing {

class ChildRun {
 public:
  ChildRun(platform::ChildProcessLauncher& launcher, std::string executable, std::vector<std::string> arguments) {
    platform::ChildDescription description;
    description.executable = std::move(executable);
    description.arguments = std::move(arguments);
    description.onOutput = [this](Bytes chunk) {
      std::lock_guard<std::mutex> guard(mutex_);
      output_.append(chunk.begin(), chunk.end());
      changed_.notify_all();
    };
    description.onExit = [this](platform::SupervisedChild&, platform::ChildTermination how) {
      std::lock_guard<std::mutex> guard(mutex_);
      ended_ = how;
      changed_.notify_all();
    };
    launched = launcher.launch(std::move(description));
  }
  ~ChildRun() {
    if (child()) {
      child()->sendSignal(9);
      waitForEnd(std::chrono::seconds(10));
    }
  }

  std::optional<platform::ChildTermination> waitForEnd(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_.has_value(); });
    return ended_;
  }
  // Waits until the output holds `count` NUL-terminated documents, or the limit passes.
  std::string waitForOutput(std::size_t count, std::chrono::milliseconds limit, char terminator = '\0') {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), terminator)) >= count ||
             ended_.has_value();
    });
    return output_;
  }
  std::string output() {
    std::lock_guard<std::mutex> guard(mutex_);
    return output_;
  }

  // The running child; null when the launch failed.
  std::shared_ptr<platform::SupervisedChild> child() const { return launched ? launched.value() : nullptr; }

  platform::LaunchResult launched = Failure{"not launched"};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::optional<platform::ChildTermination> ended_;
};

}  // namespace tessary::testing
