#pragma once
// Starts real threads, as the daemon does, but keeps them to join at its destruction, so that
// a test ends with none left behind (release whatever they wait on before that). It can be
// told to refuse, as a system out of threads would.
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_launcher.h"

namespace tessary::platform::fake {

class FakeThreadLauncher final : public ThreadLauncher {
 public:
  ~FakeThreadLauncher() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  bool launch(const QueueAttributes& attributes, std::function<void()> body) override {
    std::lock_guard guard(mutex_);
    if (refuse) return false;
    labels_.push_back(attributes.label);
    threads_.emplace_back(std::move(body));
    return true;
  }

  std::size_t launched() const {
    std::lock_guard guard(mutex_);
    return threads_.size();
  }
  std::vector<std::string> labels() const {
    std::lock_guard guard(mutex_);
    return labels_;
  }

  std::atomic<bool> refuse{false};

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::string> labels_;
};

}  // namespace tessary::platform::fake
