#pragma once
// The channel's admission work, queued per user and served round-robin across users by a
// fixed set of threads: one user's flood of connections waits behind itself, never in front
// of another user's client. The per-user bound is the listener's (at accept), so the queue
// never holds more than that bound per user.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tessary::platform::linux_os {

class FairAdmissionQueue {
 public:
  using Job = std::function<void()>;
  // `drained` runs on a worker each time the queue empties after it held at least
  // `drainedAfter` jobs at once (to give memory back after a flood).
  FairAdmissionQueue(std::size_t threads, std::size_t drainedAfter = 0, std::function<void()> drained = {});
  // Waits for the jobs running, then drops the ones still queued.
  ~FairAdmissionQueue();
  FairAdmissionQueue(const FairAdmissionQueue&) = delete;
  FairAdmissionQueue& operator=(const FairAdmissionQueue&) = delete;

  void submit(std::uint32_t userID, Job job);
  // Jobs waiting (not yet started).
  std::size_t pending() const;

 private:
  void work();
  // Under the lock: the next job, from the user at the front of the rotation.
  Job takeNext();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  // Users with queued jobs, in the order they are served; each user appears at most once.
  std::list<std::uint32_t> rotation_;
  std::unordered_map<std::uint32_t, std::deque<Job>> queued_;
  std::size_t pending_ = 0;
  std::size_t highWater_ = 0;
  const std::size_t drainedAfter_;
  const std::function<void()> drained_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tessary::platform::linux_os
