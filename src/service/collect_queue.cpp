#include "service/collect_queue.h"

#include <utility>

namespace tessary::service {

CollectQueue::CollectQueue(platform::Dispatch& dispatch, CollectSettings settings)
    : dispatch_(dispatch),
      settings_(settings),
      fair_([this]() -> platform::WorkQueue& { return collectQueue(); },
            FairWorkQueue::Limits{settings.concurrency, settings.runningPerUser}) {}

void CollectQueue::makeQueues() {
  std::call_once(made_, [this] {
    queue_ = dispatch_.makeQueue(attributes());
    sharedRunQueue_ = dispatch_.makeQueue(sharedRunAttributes());
  });
}

platform::WorkQueue& CollectQueue::collectQueue() {
  makeQueues();
  return *queue_;
}

bool CollectQueue::take(std::uint32_t userID) {
  std::lock_guard<std::mutex> guard(mutex_);
  std::size_t& count = outstanding_[userID];
  if (count >= settings_.perUser) return false;
  ++count;
  return true;
}

void CollectQueue::release(std::uint32_t userID) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = outstanding_.find(userID);
  if (found == outstanding_.end()) return;
  if (--found->second == 0) outstanding_.erase(found);
}

std::size_t CollectQueue::outstanding(std::uint32_t userID) const {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto found = outstanding_.find(userID);
  return found == outstanding_.end() ? 0 : found->second;
}

std::function<void(SharedReply)> CollectQueue::releasing(std::uint32_t userID, std::function<void(SharedReply)> reply) {
  // The place is given back before the reply goes out, so that a client's next request,
  // sent on its answer, finds it free.
  return [this, userID, reply = std::move(reply)](SharedReply result) {
    release(userID);
    reply(std::move(result));
  };
}

void CollectQueue::submit(std::uint32_t userID, std::weak_ptr<const void> owner, std::function<Reply()> work,
                          std::function<void(SharedReply)> reply) {
  if (!take(userID)) {
    reply(std::nullopt);
    return;
  }
  auto answer = std::make_shared<std::function<void(SharedReply)>>(releasing(userID, std::move(reply)));
  FairWorkQueue::Work item;
  item.userID = userID;
  item.owner = std::move(owner);
  item.run = [answer, work = std::move(work)] {
    SharedReply result;
    try {
      result = SharedReply(work());
    } catch (...) {
      result = std::nullopt;  // a measurement that fails in any way is answered with nothing
    }
    (*answer)(std::move(result));
  };
  item.drop = [answer] { (*answer)(std::nullopt); };
  fair_.submit(std::move(item));
}

SharedRunQueue& CollectQueue::laneFor(SharedMeasurement& measurement) {
  makeQueues();
  std::lock_guard<std::mutex> guard(mutex_);
  std::unique_ptr<SharedRunQueue>& lane = shared_[&measurement];
  if (!lane) {
    lane = std::make_unique<SharedRunQueue>([this]() -> platform::WorkQueue& { return *sharedRunQueue_; }, measurement,
                                            settings_.clock);
  }
  return *lane;
}

void CollectQueue::submitShared(std::uint32_t userID, std::weak_ptr<const void> owner, SharedMeasurement& measurement,
                                std::function<void(SharedReply)> reply) {
  if (!take(userID)) {
    reply(std::nullopt);
    return;
  }
  laneFor(measurement).submit(SharedRunQueue::Request{userID, std::move(owner), releasing(userID, std::move(reply))});
}

}  // namespace tessary::service
