#include "platform/linux/asio_dispatch.h"
#include "platform/linux/detached_thread_launcher.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <atomic>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/client_session.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// Answers "counters" only after a "energy" request has been answered, proving that replies
// do not wait for one another.
class OrderingMeasurement final : public service::Measurement {
 public:
  Reply measure(const service::MeasurementRequest& request) override {
    if (request.frequent) return Bytes{2};
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, 10s, [&] { return release; });
    return Bytes{1};
  }
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
};

class CountingMeasurement final : public service::Measurement {
 public:
  Reply measure(const service::MeasurementRequest&) override {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
    ++calls;
    return Bytes{7};
  }
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int calls = 0;
};

TEST(AsioDispatch, TwoCollectsOnOneSessionMayBeAnsweredOutOfOrder) {
  auto dispatch = platform::linux_os::makeAsioDispatch();
  service::CollectQueue queue(*dispatch);
  OrderingMeasurement slow;
  service::MeasurementTable table{&slow, &slow, nullptr};
  service::ClientSession session(service::SessionContext{queue, table}, 0);

  std::promise<std::vector<int>> done;
  std::mutex orderMutex;
  std::vector<int> order;
  auto record = [&](int which) {
    std::lock_guard<std::mutex> guard(orderMutex);
    order.push_back(which);
    if (order.size() == 2) done.set_value(order);
  };
  session.collect("counters", [&](Reply) { record(1); });
  session.collect("energyFrequent", [&](Reply) {
    record(2);
    std::lock_guard<std::mutex> guard(slow.mutex);
    slow.release = true;
    slow.released.notify_all();
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(future.get(), (std::vector<int>{2, 1}));
}

TEST(AsioDispatch, ManyConcurrentCollectsEachGetExactlyOneReplyFromQueueThreads) {
  auto dispatch = platform::linux_os::makeAsioDispatch();
  service::CollectQueue queue(*dispatch);
  CountingMeasurement counting;
  service::MeasurementTable table{&counting, &counting, &counting};
  constexpr int sessions = 8, perSession = 250;
  std::vector<std::atomic<int>> replies(sessions * perSession);
  std::latch finished(sessions * perSession);
  std::atomic<int> onCallerThread{0};
  {
    std::vector<std::thread> callers;
    for (int s = 0; s < sessions; ++s) {
      callers.emplace_back([&, s] {
        service::ClientSession session(service::SessionContext{queue, table}, static_cast<std::uint32_t>(s));
        const auto caller = std::this_thread::get_id();
        for (int i = 0; i < perSession; ++i) {
          const char* name = i % 3 == 0 ? "counters" : i % 3 == 1 ? "energy" : "hardware";
          session.collect(name, [&, index = s * perSession + i, caller](Reply reply) {
            if (std::this_thread::get_id() == caller) onCallerThread.fetch_add(1);
            EXPECT_EQ(reply, Bytes{7});
            replies[index].fetch_add(1);
            finished.count_down();
          });
        }
      });
    }
    for (auto& caller : callers) caller.join();
  }
  finished.wait();
  for (const auto& count : replies) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(onCallerThread, 0);
  EXPECT_EQ(counting.calls, sessions * perSession);
}

// The collect queue's threads run below interactive work and carry the queue's label; there
// are never more of them than the dispatch was given, however much work is queued.
TEST(AsioDispatch, CollectQueueThreadsCarryTheLabelTheUtilityNiceValueAndTheBound) {
  platform::linux_os::AsioDispatchOptions options;
  options.concurrentQueueThreads = 3;
  auto dispatch = platform::linux_os::makeAsioDispatch(options);
  service::CollectQueue queue(*dispatch);
  constexpr int items = 60;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::set<int> nices;
  std::latch finished(items);
  for (int i = 0; i < items; ++i) {
    queue.get().async([&] {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      errno = 0;
      const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
      std::this_thread::sleep_for(2ms);  // keeps every thread busy so that all of them take part
      {
        std::lock_guard<std::mutex> guard(mutex);
        threads.insert(std::this_thread::get_id());
        names.insert(name);
        nices.insert(errno == 0 ? nice : -100);
      }
      finished.count_down();
    });
  }
  finished.wait();
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(names, std::set<std::string>{"TessaryHelper.c"});  // the first 15 bytes of "TessaryHelper.collect"
  EXPECT_EQ(nices, std::set<int>{std::max(getpriority(PRIO_PROCESS, 0), 10)});
  EXPECT_EQ(platform::linux_os::niceValueFor(platform::QualityOfService::userInteractive), 0);
}

// A launched thread is named and niced like a queue's, and nothing waits for it: the launch
// returns while the thread is still blocked.
TEST(DetachedThreadLauncher, ThreadCarriesItsLabelAndNiceValueAndIsNotWaitedFor) {
  const auto launcher = platform::linux_os::makeDetachedThreadLauncher();
  auto held = std::make_shared<std::promise<void>>();
  std::shared_future<void> release = held->get_future().share();
  auto seen = std::make_shared<std::promise<std::pair<std::string, int>>>();
  std::future<std::pair<std::string, int>> result = seen->get_future();
  ASSERT_TRUE(launcher->launch({.label = "TessaryHelper.names", .qos = platform::QualityOfService::utility},
                               [seen, release] {
                                 char name[16] = {};
                                 pthread_getname_np(pthread_self(), name, sizeof name);
                                 errno = 0;
                                 const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
                                 seen->set_value({name, errno == 0 ? nice : -100});
                                 release.wait();
                               }));
  const auto [name, nice] = result.get();
  EXPECT_EQ(name, "TessaryHelper.n");
  EXPECT_EQ(nice, std::max(getpriority(PRIO_PROCESS, 0), 10));
  held->set_value();
}

TEST(AsioDispatch, DelayedWorkRunsNotBeforeItsDeadline) {
  auto dispatch = platform::linux_os::makeAsioDispatch();
  std::promise<std::chrono::steady_clock::time_point> ran;
  const auto start = std::chrono::steady_clock::now();
  dispatch->global(platform::QualityOfService::standard).asyncAfter(200ms, [&] {
    ran.set_value(std::chrono::steady_clock::now());
  });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  EXPECT_GE(future.get() - start, 200ms);
}

}  // namespace
}  // namespace tessary
