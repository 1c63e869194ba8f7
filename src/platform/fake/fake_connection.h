#pragma once
// An in-memory connection that records what is done to it, in order, and hands a test's
// messages to its handler only once it has been resumed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/message_channel.h"

namespace tessary::platform::fake {

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::uint32_t userID, std::vector<std::uint32_t> groups = {})
      : userID_(userID), groups_(std::move(groups)) {}

  void setCodeSigningRequirement(std::string requirement) override {
    record("setCodeSigningRequirement");
    std::lock_guard<std::mutex> guard(mutex_);
    requirement_ = std::move(requirement);
  }
  std::uint32_t effectiveUserIdentifier() const override {
    record("effectiveUserIdentifier");
    return userID_;
  }
  std::vector<std::uint32_t> peerGroups() const override {
    record("peerGroups");
    return groups_;
  }
  void setMessageHandler(std::shared_ptr<MessageHandler> handler) override {
    record("setMessageHandler");
    std::lock_guard<std::mutex> guard(mutex_);
    handler_ = std::move(handler);
  }
  void resume() override {
    record("resume");
    std::lock_guard<std::mutex> guard(mutex_);
    resumed_ = true;
  }

  // The calls made on this connection, by name, in order.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  std::optional<std::string> requirement() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requirement_;
  }
  std::shared_ptr<MessageHandler> handler() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return handler_;
  }

  // The connection closes, as when its peer hangs up: it drops its handler, as the channel
  // does, and delivers nothing more.
  void close() {
    std::shared_ptr<MessageHandler> dropped;
    std::lock_guard<std::mutex> guard(mutex_);
    dropped = std::move(handler_);
    resumed_ = false;
  }

  // A peer's message (a frame's payload): reaches the handler only after resume(); returns
  // whether the handler took it.
  bool deliver(std::span<const std::uint8_t> message, Respond respond) {
    std::shared_ptr<MessageHandler> handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!resumed_ || !handler_) return false;
      handler = handler_;
    }
    return handler->receive(message, std::move(respond));
  }

 private:
  void record(const char* name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.emplace_back(name);
  }

  const std::uint32_t userID_;
  const std::vector<std::uint32_t> groups_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::optional<std::string> requirement_;
  std::shared_ptr<MessageHandler> handler_;
  bool resumed_ = false;
};

}  // namespace tessary::platform::fake
