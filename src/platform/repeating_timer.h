#pragma once
// A repeating timer on a work queue. Each call is scheduled only after the previous one has
// returned, so calls never overlap even on a concurrent queue; the price is that the period
// stretches by the handler's run time. After `cancel` no further call starts (one already
// running finishes).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "platform/dispatch.h"

namespace tessary::platform {

class RepeatingTimer {
 public:
  // The first call comes one `interval` from now.
  static std::unique_ptr<RepeatingTimer> start(WorkQueue& queue, std::chrono::nanoseconds interval,
                                               std::function<void()> handler) {
    auto state = std::make_shared<State>(queue, interval, std::move(handler));
    schedule(state);
    return std::unique_ptr<RepeatingTimer>(new RepeatingTimer(std::move(state)));
  }

  ~RepeatingTimer() { cancel(); }
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void cancel() { state_->cancelled.store(true); }

 private:
  struct State {
    State(WorkQueue& q, std::chrono::nanoseconds i, std::function<void()> h)
        : queue(q), interval(i), handler(std::move(h)) {}
    WorkQueue& queue;
    std::chrono::nanoseconds interval;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
  };

  explicit RepeatingTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  static void schedule(const std::shared_ptr<State>& state) {
    state->queue.asyncAfter(state->interval, [state] {
      if (state->cancelled.load()) return;
      state->handler();
      if (!state->cancelled.load()) schedule(state);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessary::platform
