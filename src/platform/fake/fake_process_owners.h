#pragma once
// Owners by pid from a table a test fills, each process started at a time of its own (0 when
// not given); a pid not in it is gone. Counts the questions.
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
  FakeProcessOwners(std::initializer_list<std::pair<const std::int32_t, std::uint32_t>> owners) {
    for (const auto& [pid, owner] : owners) processes_[pid] = {owner, 0};
  }

  std::optional<std::uint32_t> ownerOf(std::int32_t pid, std::uint64_t startedBy) override {
    questions.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = processes_.find(pid);
    if (found == processes_.end() || found->second.start > startedBy) return std::nullopt;
    return found->second.owner;
  }
  void set(std::int32_t pid, std::uint32_t owner, std::uint64_t start = 0) {
    std::lock_guard<std::mutex> guard(mutex_);
    processes_[pid] = {owner, start};
  }
  void remove(std::int32_t pid) {
    std::lock_guard<std::mutex> guard(mutex_);
    processes_.erase(pid);
  }

  std::atomic<int> questions{0};

 private:
  struct Process {
    std::uint32_t owner = 0;
    std::uint64_t start = 0;
  };
  std::mutex mutex_;
  std::map<std::int32_t, Process> processes_;
};

}  // namespace tessary::platform::fake
