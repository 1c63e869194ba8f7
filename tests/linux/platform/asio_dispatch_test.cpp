#include "platform/linux/asio_dispatch.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/detached_thread_launcher.h"
#include "service/client_session.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;

// A process walk that does not end until released.
class BlockedWalk final : public service::SharedMeasurement {
 public:
  std::unique_ptr<Run> run(std::span<const std::uint32_t>) override {
    std::unique_lock<std::mutex> lock(mutex);
    ++runs;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released; });
    return std::make_unique<FixedRun>();
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    changed.notify_all();
  }
  bool waitRunning() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return runs > 0; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int runs = 0;

 private:
  struct FixedRun final : Run {
    Reply replyFor(std::uint32_t) override { return Bytes{1}; }
  };
};

class CountingMeasurement final : public service::Measurement, public service::SharedMeasurement {
 public:
  Reply measure(const service::MeasurementRequest&) override {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
    ++calls;
    return Bytes{7};
  }
  std::unique_ptr<Run> run(std::span<const std::uint32_t>) override {
    std::lock_guard<std::mutex> guard(mutex);
    ++walks;
    return std::make_unique<FixedRun>();
  }
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int calls = 0;
  int walks = 0;

 private:
  struct FixedRun final : Run {
    Reply replyFor(std::uint32_t) override { return Bytes{7}; }
  };
};

// "hardware" and "energy" never wait behind a process walk: with a walk blocked and every
// user's counters requests waiting for it, both are answered, and the counters replies come
// once the walk ends.
TEST(AsioDispatch, HardwareAndEnergyAreAnsweredWhileACountersWalkIsBlocked) {
  auto dispatch = platform::linux_os::makeAsioDispatch();
  service::CollectQueue queue(*dispatch);
  BlockedWalk walk;
  CountingMeasurement quick;
  service::MeasurementTable table{&walk, &quick, &quick};
  std::vector<std::unique_ptr<service::ClientSession>> sessions;
  for (std::uint32_t user = 1000; user < 1004; ++user) {
    sessions.push_back(std::make_unique<service::ClientSession>(service::SessionContext{queue, table}, user));
  }
  std::atomic<int> countersAnswered{0};
  for (auto& session : sessions) {
    for (int i = 0; i < 8; ++i) session->collect("counters", [&](Reply) { countersAnswered.fetch_add(1); });
  }
  ASSERT_TRUE(walk.waitRunning());
  std::promise<void> hardware, energy;
  sessions[1]->collect("hardware", [&](Reply reply) {
    EXPECT_EQ(reply, Bytes{7});
    hardware.set_value();
  });
  sessions[2]->collect("energy", [&](Reply reply) {
    EXPECT_EQ(reply, Bytes{7});
    energy.set_value();
  });
  EXPECT_EQ(hardware.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(energy.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(countersAnswered, 0);
  walk.release();
  for (int i = 0; i < 200 && countersAnswered < 32; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(countersAnswered, 32);
  EXPECT_LE(walk.runs, 2);  // the one blocked, and one for all that waited behind it
}

TEST(AsioDispatch, ManyConcurrentCollectsEachGetExactlyOneReplyFromQueueThreads) {
  auto dispatch = platform::linux_os::makeAsioDispatch();
  // No call here meets the per-user bound: this is about replies, each exactly once.
  service::CollectQueue queue(*dispatch, {.perUser = 1u << 20});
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
        // The session stays until its replies are in: work of a session that is gone is dropped.
        finished.wait();
      });
    }
    for (auto& caller : callers) caller.join();
  }
  for (const auto& count : replies) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(onCallerThread, 0);
  const int counters = sessions * ((perSession + 2) / 3);
  EXPECT_EQ(counting.calls, sessions * perSession - counters);
  EXPECT_GE(counting.walks, 1);
  EXPECT_LE(counting.walks, counters);
}

// The collect queue's threads run below interactive work and carry the queue's label; there
// are never more of them than the dispatch was given, however much work is queued; the walks
// have one thread of their own.
TEST(AsioDispatch, CollectQueueThreadsCarryTheLabelTheUtilityNiceValueAndTheBound) {
  platform::linux_os::AsioDispatchOptions options;
  options.concurrentQueueThreads = 3;
  auto dispatch = platform::linux_os::makeAsioDispatch(options);
  service::CollectQueue queue(*dispatch, {.concurrency = 3});
  const auto owner = std::make_shared<const bool>(true);
  constexpr int items = 60;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::set<int> nices;
  std::latch finished(items + 1);
  auto record = [&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
    names.insert(name);
    nices.insert(errno == 0 ? nice : -100);
  };
  for (int i = 0; i < items; ++i) {
    // Six users, so that every thread takes part (a user's work holds one at a time).
    queue.submit(
        static_cast<std::uint32_t>(i % 6), owner,
        [&] {
          record();
          std::this_thread::sleep_for(2ms);  // keeps every thread busy
          return Reply();
        },
        [&](Reply) { finished.count_down(); });
  }
  struct NamingWalk final : service::SharedMeasurement {
    explicit NamingWalk(std::function<void()> onRun) : onRun(std::move(onRun)) {}
    std::unique_ptr<Run> run(std::span<const std::uint32_t>) override {
      onRun();
      return nullptr;
    }
    std::function<void()> onRun;
  } walk(record);
  queue.submitShared(0, owner, walk, [&](Reply) { finished.count_down(); });
  finished.wait();
  EXPECT_EQ(threads.size(), 4u);
  // The first 15 bytes of "TessaryHelper.collect" and of "TessaryHelper.walk".
  EXPECT_EQ(names, (std::set<std::string>{"TessaryHelper.c", "TessaryHelper.w"}));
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
  ASSERT_TRUE(
      launcher->launch({.label = "TessaryHelper.names", .qos = platform::QualityOfService::utility}, [seen, release] {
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

// A queue whose threads cannot be made (its user out of processes) is made anyway, holds
// the work submitted to it, and runs all of it once threads can be made again.
TEST(AsioDispatch, AQueueMadeWhileOutOfThreadsRunsItsWorkOnceThreadsCanBeMade) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user of its own with a process limit";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A uid nobody else runs as: its process count is this process alone, the limit's 1.
    constexpr uid_t loneUser = 60'917;
    const rlimit oneProcess{1, 64};
    if (setrlimit(RLIMIT_NPROC, &oneProcess) != 0 || setresgid(loneUser, loneUser, loneUser) != 0 ||
        setresuid(loneUser, loneUser, loneUser) != 0) {
      _exit(10);
    }
    try {
      std::thread([] {}).join();
      _exit(11);  // the limit does not hold here: nothing to show
    } catch (const std::system_error&) {
    }
    auto dispatch = platform::linux_os::makeAsioDispatch();
    auto queue = dispatch->makeQueue({"TessaryHelper.test", platform::QualityOfService::standard, true});
    std::atomic<int> ran{0};
    queue->async([&] { ++ran; });
    queue->asyncAfter(1ms, [&] { ++ran; });
    std::this_thread::sleep_for(100ms);
    if (ran != 0) _exit(12);
    const rlimit enough{64, 64};
    if (setrlimit(RLIMIT_NPROC, &enough) != 0) _exit(13);
    queue->async([&] { ++ran; });
    for (int i = 0; i < 500 && ran < 3; ++i) std::this_thread::sleep_for(10ms);
    _exit(ran == 3 ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 11) GTEST_SKIP() << "the process limit does not stop threads here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: could not become the lone user; 12: work ran without threads; "
                                       "13: limit not raised; 14: the work did not run once threads could be made";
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
