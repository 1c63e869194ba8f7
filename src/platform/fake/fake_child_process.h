#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/supervised_child.h"

namespace tessary::platform::fake {

// A child that does nothing by itself: tests feed its output and end it by hand. Signals
// and termination requests are only recorded, never acted on, so they can be sent with the
// monitor's lock held just as with a real child.
class FakeSupervisedChild final : public SupervisedChild {
 public:
  FakeSupervisedChild(std::int32_t pid, ChildDescription description)
      : pid_(pid), description_(std::move(description)) {}

  std::int32_t processIdentifier() const override { return pid_; }
  void sendSignal(int signal) override {
    std::lock_guard<std::mutex> guard(mutex_);
    signals_.push_back(signal);
  }
  void terminate() override { sendSignal(15); }
  void stopReading() override { reading_.store(false); }

  // Delivers a chunk of standard output, as the platform would, unless reading has stopped.
  void emit(std::string_view bytes) {
    if (!reading_.load() || !description_.onOutput) return;
    description_.onOutput(Bytes(bytes.begin(), bytes.end()));
  }
  // Ends the child and runs the termination callback on the caller's thread.
  void exitWith(std::int32_t code) { end(ChildTermination{ChildTermination::Reason::exit, code}); }
  void killWith(int signal) { end(ChildTermination{ChildTermination::Reason::uncaughtSignal, signal}); }

  std::vector<int> signals() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return signals_;
  }
  std::size_t count(int signal) const {
    std::size_t n = 0;
    for (int sent : signals()) n += sent == signal ? 1 : 0;
    return n;
  }
  bool reading() const { return reading_.load(); }
  bool ended() const { return ended_.load(); }
  const ChildDescription& description() const { return description_; }

 private:
  void end(ChildTermination how) {
    if (ended_.exchange(true)) return;
    if (description_.onExit) description_.onExit(*this, how);
  }

  const std::int32_t pid_;
  const ChildDescription description_;
  mutable std::mutex mutex_;
  std::vector<int> signals_;
  std::atomic<bool> reading_{true};
  std::atomic<bool> ended_{false};
};

// Launches fake children and keeps every one of them for inspection. `failWith` makes the
// launches fail with that description while it is not empty.
class FakeChildProcessLauncher final : public ChildProcessLauncher {
 public:
  LaunchResult launch(ChildDescription description) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++attempts_;
    if (!failWith.empty()) return Failure{failWith};
    auto child = std::make_shared<FakeSupervisedChild>(nextPid_++, std::move(description));
    children_.push_back(child);
    return LaunchResult(child);
  }

  std::vector<std::shared_ptr<FakeSupervisedChild>> children() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return children_;
  }
  std::shared_ptr<FakeSupervisedChild> latest() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return children_.empty() ? nullptr : children_.back();
  }
  int attempts() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return attempts_;
  }

  std::string failWith;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeSupervisedChild>> children_;
  std::int32_t nextPid_ = 4100;
  int attempts_ = 0;
};

}  // namespace tessary::platform::fake
