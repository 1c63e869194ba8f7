#include "platform/linux/asio_dispatch.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tessary::platform::linux_os {
namespace {

// An I/O context run by `threads` threads until the queue is destroyed; destruction waits
// for the work already submitted, delayed work included. Threads that cannot be made (the
// machine out of pids or the user out of processes) are made later, at the next submission:
// work waits in the context meanwhile, and the daemon never ends for it.
class ThreadedQueue final : public WorkQueue {
 public:
  ThreadedQueue(const QueueAttributes& attributes, std::size_t threads)
      : label_(attributes.label),
        qos_(attributes.qos),
        wanted_(std::max<std::size_t>(threads, 1)),
        work_(asio::make_work_guard(context_)) {
    // The context opens its reactor's descriptors with its first timer: open them now, so
    // that what the queue holds does not change with its first delayed work.
    asio::steady_timer opensTheReactor(context_);
    threads_.reserve(wanted_);
    startMissingThreads();
  }
  ~ThreadedQueue() override {
    work_.reset();
    std::vector<std::thread> running;
    {
      // Work still running may submit more and so try to start threads: not any longer.
      std::lock_guard<std::mutex> guard(threadsMutex_);
      ending_ = true;
      running.swap(threads_);
    }
    for (std::thread& thread : running) thread.join();
  }
  void async(std::function<void()> work) override {
    asio::post(context_, std::move(work));
    if (!complete_.load(std::memory_order_acquire)) startMissingThreads();
  }
  void asyncAfter(std::chrono::nanoseconds delay, std::function<void()> work) override {
    auto timer = std::make_shared<asio::steady_timer>(context_, delay);
    timer->async_wait([timer, work = std::move(work)](const std::error_code& error) {
      if (!error) work();
    });
    if (!complete_.load(std::memory_order_acquire)) startMissingThreads();
  }

 private:
  void startMissingThreads() {
    std::lock_guard<std::mutex> guard(threadsMutex_);
    if (ending_) return;
    while (threads_.size() < wanted_) {
      try {
        threads_.emplace_back([this] {
          prepareThread(label_, qos_);
          context_.run();
        });
      } catch (const std::system_error&) {
        return;  // tried again at the next submission
      }
    }
    complete_.store(true, std::memory_order_release);
  }

  const std::string label_;
  const QualityOfService qos_;
  const std::size_t wanted_;
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
  bool ending_ = false;
  std::atomic<bool> complete_{false};
};

const char* globalLabel(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::background: return "global.backgro";
    case QualityOfService::utility: return "global.utility";
    case QualityOfService::standard: return "global.standard";
    case QualityOfService::userInitiated: return "global.initiat";
    case QualityOfService::userInteractive: return "global.interac";
  }
  return "global";
}

class AsioDispatch final : public Dispatch {
 public:
  explicit AsioDispatch(AsioDispatchOptions options) : options_(options) {}

  std::unique_ptr<WorkQueue> makeQueue(const QueueAttributes& attributes) override {
    return std::make_unique<ThreadedQueue>(attributes, attributes.concurrent ? options_.concurrentQueueThreads : 1);
  }

  WorkQueue& global(QualityOfService qos) override {
    const auto index = static_cast<std::size_t>(qos);
    std::call_once(globalsMade_[index], [&] {
      globals_[index] =
          std::make_unique<ThreadedQueue>(QueueAttributes{globalLabel(qos), qos, true}, options_.globalQueueThreads);
    });
    return *globals_[index];
  }

 private:
  static constexpr std::size_t qosCount = 5;
  const AsioDispatchOptions options_;
  std::array<std::once_flag, qosCount> globalsMade_;
  std::array<std::unique_ptr<ThreadedQueue>, qosCount> globals_;
};

}  // namespace

void prepareThread(const std::string& label, QualityOfService qos) {
  const std::string name = label.substr(0, 15);
  (void)::pthread_setname_np(::pthread_self(), name.c_str());
  // On Linux the nice value belongs to each thread, named by its thread id. A thread never
  // runs above the priority it was started with (a daemon started at nice 15 stays there).
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int inherited = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, self, std::max(inherited, niceValueFor(qos)));
}

int niceValueFor(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::background: return 15;
    case QualityOfService::utility: return 10;
    default: return 0;
  }
}

std::unique_ptr<Dispatch> makeAsioDispatch(AsioDispatchOptions options) {
  return std::make_unique<AsioDispatch>(options);
}

}  // namespace tessary::platform::linux_os
