#pragma once
// An in-memory connection that records what is done to it, in order, and delivers a test's
// calls to its exported object only once it has been resumed.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_channel.h"

namespace tessary::platform::fake {

class FakeConnection final : public Connection {
 public:
  explicit FakeConnection(std::uint32_t effectiveUserID) : effectiveUserID_(effectiveUserID) {}

  void setCodeSigningRequirement(std::string requirement) override {
    record("setCodeSigningRequirement");
    std::lock_guard<std::mutex> guard(mutex_);
    requirement_ = std::move(requirement);
  }
  void setExportedInterface(ExportedInterface interface) override {
    record("setExportedInterface");
    std::lock_guard<std::mutex> guard(mutex_);
    interface_ = std::move(interface);
  }
  std::uint32_t effectiveUserIdentifier() const override {
    record("effectiveUserIdentifier");
    return effectiveUserID_;
  }
  void setExportedObject(std::shared_ptr<protocol::HelperServiceProtocol> object) override {
    record("setExportedObject");
    std::lock_guard<std::mutex> guard(mutex_);
    object_ = std::move(object);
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
  std::optional<ExportedInterface> exportedInterface() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return interface_;
  }
  std::shared_ptr<protocol::HelperServiceProtocol> exportedObject() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return object_;
  }

  // A peer's message: reaches the exported object only after resume(); returns whether it
  // was delivered.
  template <class Deliver>
  bool deliver(Deliver&& call) {
    std::shared_ptr<protocol::HelperServiceProtocol> object;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!resumed_ || !object_) return false;
      object = object_;
    }
    call(*object);
    return true;
  }

 private:
  void record(const char* name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    calls_.emplace_back(name);
  }

  const std::uint32_t effectiveUserID_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  std::optional<std::string> requirement_;
  std::optional<ExportedInterface> interface_;
  std::shared_ptr<protocol::HelperServiceProtocol> object_;
  bool resumed_ = false;
};

}  // namespace tessary::platform::fake
