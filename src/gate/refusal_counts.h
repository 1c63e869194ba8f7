#pragma once
// Refusals counted by reason, for tests and benchmarks that watch the gate. The daemon passes
// none: it keeps no record of refused peers and writes nothing about them.
#include <array>
#include <atomic>
#include <cstdint>

#include "gate/refusal.h"

namespace tessary::gate {

class RefusalCounts {
 public:
  void add(Refusal refusal) { counts_[static_cast<std::size_t>(refusal)].fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t count(Refusal refusal) const {
    return counts_[static_cast<std::size_t>(refusal)].load(std::memory_order_relaxed);
  }
  std::uint64_t total() const {
    std::uint64_t sum = 0;
    for (const auto& count : counts_) sum += count.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  std::array<std::atomic<std::uint64_t>, refusalCount> counts_{};
};

}  // namespace tessary::gate
