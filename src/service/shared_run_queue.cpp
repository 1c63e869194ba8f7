#include "service/shared_run_queue.h"

#include <algorithm>
#include <utility>

namespace tessary::service {
namespace {

void answer(SharedRunQueue::Request& request, SharedReply reply) {
  try {
    if (request.reply) request.reply(std::move(reply));
  } catch (...) {
    // A reply callback that fails loses its own answer only.
  }
  request.reply = nullptr;
}

}  // namespace

SharedRunQueue::SharedRunQueue(std::function<platform::WorkQueue&()> queue, SharedMeasurement& measurement,
                               const platform::Uptime* clock)
    : queue_(std::move(queue)), measurement_(measurement), clock_(clock) {}

void SharedRunQueue::submit(Request request) {
  std::chrono::nanoseconds gather{0};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_.push_back(std::move(request));
    if (serving_) return;  // the server takes it with the next run
    serving_ = true;
    gather = gatherTime();
  }
  if (gather.count() > 0) {
    queue_().asyncAfter(gather, [this] { serve(); });
  } else {
    queue_().async([this] { serve(); });
  }
}

std::size_t SharedRunQueue::waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_.size();
}

std::chrono::nanoseconds SharedRunQueue::gatherTime() const {
  if (clock_ == nullptr) return std::chrono::nanoseconds{0};
  return std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(lastRunNanoseconds_ / gatherFraction), maxGather);
}

void SharedRunQueue::serve() {
  for (;;) {
    std::vector<Request> batch;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (waiting_.empty()) {
        serving_ = false;
        return;
      }
      batch.swap(waiting_);
    }
    const std::uint64_t started = clock_ ? clock_->now() : 0;
    runFor(batch);
    if (clock_) {
      const std::uint64_t ended = clock_->now();
      std::lock_guard<std::mutex> guard(mutex_);
      lastRunNanoseconds_ = ended > started ? ended - started : 0;
    }
  }
}

void SharedRunQueue::runFor(std::vector<Request>& batch) {
  // Users with someone still there to answer, in the order of their oldest request.
  std::vector<std::uint32_t> users;
  for (Request& request : batch) {
    if (request.owner.expired()) {
      answer(request, std::nullopt);
      continue;
    }
    if (std::find(users.begin(), users.end(), request.userID) == users.end()) users.push_back(request.userID);
  }
  if (users.empty()) return;

  std::vector<SharedReply> replies(users.size());
  {
    std::unique_ptr<SharedMeasurement::Run> run;
    try {
      run = measurement_.run(users);
    } catch (...) {
      run = nullptr;  // a run that fails answers everyone with nothing
    }
    for (std::size_t i = 0; run && i < users.size(); ++i) {
      const std::uint32_t userID = users[i];
      // Made once for the user, and only if one of its requests is still wanted.
      const bool wanted = std::any_of(batch.begin(), batch.end(), [userID](const Request& request) {
        return request.reply && request.userID == userID && !request.owner.expired();
      });
      if (!wanted) continue;
      try {
        replies[i] = SharedReply(run->replyFor(userID));
      } catch (...) {
        replies[i] = std::nullopt;
      }
    }
  }  // the walk's whole sample goes here: the replies are all that is kept of it
  for (std::size_t i = 0; i < users.size(); ++i) {
    for (Request& request : batch) {
      if (request.reply && request.userID == users[i]) answer(request, replies[i]);
    }
  }
}

}  // namespace tessary::service
