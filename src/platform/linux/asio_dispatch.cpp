#include "platform/linux/asio_dispatch.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <mutex>
#include <thread>

namespace tessary::platform::linux_os {
namespace {

std::size_t concurrentThreads() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

template <class Executor>
void postAfter(const Executor& executor, std::chrono::nanoseconds delay, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(executor, delay);
  timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
    if (!error) work();
  });
}

class ConcurrentQueue final : public WorkQueue {
 public:
  ConcurrentQueue() : pool_(concurrentThreads()) {}
  ~ConcurrentQueue() override { pool_.join(); }
  void async(std::function<void()> work) override { asio::post(pool_, std::move(work)); }
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    postAfter(pool_.get_executor(), delay, std::move(work));
  }

 private:
  asio::thread_pool pool_;
};

class SerialQueue final : public WorkQueue {
 public:
  SerialQueue() : pool_(1), strand_(asio::make_strand(pool_)) {}
  ~SerialQueue() override { pool_.join(); }
  void async(std::function<void()> work) override { asio::post(strand_, std::move(work)); }
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    postAfter(strand_, delay, std::move(work));
  }

 private:
  asio::thread_pool pool_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

class AsioDispatch final : public Dispatch {
 public:
  std::unique_ptr<WorkQueue> makeQueue(const QueueAttributes& attributes) override {
    if (attributes.concurrent) return std::make_unique<ConcurrentQueue>();
    return std::make_unique<SerialQueue>();
  }

  WorkQueue& global(QualityOfService qos) override {
    const auto index = static_cast<std::size_t>(qos);
    std::call_once(globalsMade_[index], [&] { globals_[index] = std::make_unique<ConcurrentQueue>(); });
    return *globals_[index];
  }

 private:
  static constexpr std::size_t qosCount = 5;
  std::array<std::once_flag, qosCount> globalsMade_;
  std::array<std::unique_ptr<ConcurrentQueue>, qosCount> globals_;
};

}  // namespace

std::unique_ptr<Dispatch> makeAsioDispatch() { return std::make_unique<AsioDispatch>(); }

}  // namespace tessary::platform::linux_os
