#pragma once
// Owners by pid from a table a test fills; a pid not in it is gone. Counts the questions.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/process_owners.h"

namespace tessary::platform::fake {

class FakeProcessOwners final : public ProcessOwners {
 public:
  FakeProcessOwners() = default;
  FakeProcessOwners(std::initializer_list<std::pair<const std::int32_t, std::uint32_t>> owners) : owners_(owners) {}

  std::optional<std::uint32_t> ownerOf(std::int32_t pid) override {
    questions.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = owners_.find(pid);
    if (found == owners_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::int32_t pid, std::uint32_t owner) {
    std::lock_guard<std::mutex> guard(mutex_);
    owners_[pid] = owner;
  }
  void remove(std::int32_t pid) {
    std::lock_guard<std::mutex> guard(mutex_);
    owners_.erase(pid);
  }

  std::atomic<int> questions{0};

 private:
  std::mutex mutex_;
  std::map<std::int32_t, std::uint32_t> owners_;
};

}  // namespace tessary::platform::fake
