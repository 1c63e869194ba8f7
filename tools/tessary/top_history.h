#pragma once
// What the view remembers between refreshes: a fixed number of recent values per series
// (the machine's meters), and per process instance its five measures over the last slots,
// kept while the process lives and dropped once it is gone. A daemon restart loses none of
// it: the history lives in the view.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tessary::cli {

// The last `capacity` values pushed, oldest first.
class Series {
 public:
  explicit Series(std::size_t capacity = 120) : capacity_(capacity) {}
  void push(double value);
  std::vector<double> values() const;
  std::size_t size() const { return count_; }
  double last() const;  // NaN when empty

 private:
  std::size_t capacity_;
  std::vector<double> ring_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// `values` in at most `width` values, each the largest of a run of neighbours (a spike stays
// seen), runs of equal length but the first, which takes the remainder. NaN where a run
// holds nothing else.
std::vector<double> squeeze(const std::vector<double>& values, std::size_t width);

enum class Measure : std::uint8_t { cpu, energy, footprint, disk, gpu };
inline constexpr std::size_t measureCount = 5;

struct ProcessKey {
  std::int32_t pid = 0;
  std::uint64_t start = 0;
  bool operator==(const ProcessKey&) const = default;
};
struct ProcessKeyHash {
  std::size_t operator()(const ProcessKey& key) const {
    return std::hash<std::uint64_t>()(key.start * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(key.pid));
  }
};

// Slots of at least a second each: refreshes that come faster share a slot (the time-weighted
// mean of their rates), so `slotCount` slots always span at least `slotCount` seconds.
class ProcessHistories {
 public:
  static constexpr std::size_t slotCount = 60;

  struct Reading {
    ProcessKey key;
    std::array<double, measureCount> values;  // NaN where the measure is absent
  };

  // One refresh's readings, each a rate over the `seconds` before `now` (seconds since any
  // fixed point). Processes not among them are forgotten.
  void record(double now, double seconds, const std::vector<Reading>& readings);

  // Oldest first, `slotCount` values at most; NaN for slots before the process was seen.
  std::vector<double> of(const ProcessKey& key, Measure measure) const;
  // The seconds one slot spans now (the refresh interval, at least 1).
  double slotSeconds() const { return slotSeconds_; }
  std::size_t size() const { return processes_.size(); }

 private:
  struct Slots {
    std::array<std::array<float, slotCount>, measureCount> closed;  // a ring per measure
    std::array<double, measureCount> openSum{};                     // the open slot: rate × seconds
    std::array<double, measureCount> openWeight{};                  // and the seconds behind each sum
    std::uint64_t firstSlot = 0;                                    // the first slot this process has
    std::uint64_t generation = 0;
  };
  void closeSlot();

  std::unordered_map<ProcessKey, Slots, ProcessKeyHash> processes_;
  std::uint64_t slot_ = 0;  // the number of the open slot
  double slotStart_ = NAN;  // when it opened
  double slotSeconds_ = 1;
  std::uint64_t generation_ = 0;
};

}  // namespace tessary::cli
