/*
 * Keeps recent values in rings that overwrite their oldest entry, and hands them out oldest first.
 * For processes, record adds each refresh to an open slot, forgets the ones that are gone and lets
 * closeSlot store the means. All processes share one slot counter, so their histories line up in
 * time. squeeze shortens such a list to a graph's width.
 */
#include "top_history.h"

#include <algorithm>

namespace tessary::cli {

void Series::push(double value) {
  if (capacity_ == 0) return;
  if (ring_.size() < capacity_) {
    ring_.push_back(value);
  } else {
    ring_[next_] = value;
  }
  // Reaches 0 again just as the ring fills. With capacity 3, a fourth push replaces the first
  // value and leaves next_ at 1, the oldest.
  next_ = (next_ + 1) % capacity_;
  count_ = std::min(count_ + 1, capacity_);
}

std::vector<double> Series::values() const {
  std::vector<double> out;
  out.reserve(count_);
  const std::size_t first = ring_.size() < capacity_ ? 0 : next_;
  for (std::size_t i = 0; i < count_; ++i) out.push_back(ring_[(first + i) % ring_.size()]);
  return out;
}

double Series::last() const { return count_ == 0 ? NAN : ring_[(next_ + ring_.size() - 1) % ring_.size()]; }

std::vector<double> squeeze(const std::vector<double>& values, std::size_t width) {
  if (width == 0) return {};
  if (values.size() <= width) return values;
  std::vector<double> out;
  out.reserve(width);
  const std::size_t run = values.size() / width;
  // Seven values in three cells make runs of 3, 2 and 2.
  const std::size_t first = values.size() - run * (width - 1);
  std::size_t at = 0;
  for (std::size_t cell = 0; cell < width; ++cell) {
    const std::size_t length = cell == 0 ? first : run;
    double largest = NAN;
    for (std::size_t i = at; i < at + length; ++i) {
      if (!std::isnan(values[i]) && (std::isnan(largest) || values[i] > largest)) largest = values[i];
    }
    out.push_back(largest);
    at += length;
  }
  return out;
}

void ProcessHistories::record(double now, double seconds, const std::vector<Reading>& readings) {
  // The first slot opens where the first reading's interval began, not at `now`.
  if (std::isnan(slotStart_)) slotStart_ = now - seconds;
  ++generation_;
  for (const Reading& reading : readings) {
    auto [at, added] = processes_.try_emplace(reading.key);
    Slots& slots = at->second;
    if (added) slots.firstSlot = slot_;
    slots.generation = generation_;
    for (std::size_t m = 0; m < measureCount; ++m) {
      if (std::isnan(reading.values[m]) || !(seconds > 0)) continue;
      // A rate of 10 over 0.25 s and 2 over 0.75 s give 4 / 1 = 4.
      slots.openSum[m] += reading.values[m] * seconds;
      slots.openWeight[m] += seconds;
    }
  }
  // Entries not stamped in this call were not in the readings.
  std::erase_if(processes_, [this](const auto& entry) { return entry.second.generation != generation_; });
  // A slot closes once it spans a second (with a little slack for timer jitter).
  const double span = now - slotStart_;
  if (span >= 0.95) {
    slotSeconds_ = std::max(1.0, span);
    closeSlot();
    slotStart_ = now;
  }
}

void ProcessHistories::closeSlot() {
  const std::size_t index = slot_ % slotCount;
  for (auto& [key, slots] : processes_) {
    for (std::size_t m = 0; m < measureCount; ++m) {
      // No weight means no reading, stored as NaN rather than as zero.
      slots.closed[m][index] =
          slots.openWeight[m] > 0 ? static_cast<float>(slots.openSum[m] / slots.openWeight[m]) : NAN;
      slots.openSum[m] = 0;
      slots.openWeight[m] = 0;
    }
  }
  ++slot_;
}

std::vector<double> ProcessHistories::of(const ProcessKey& key, Measure measure) const {
  const auto found = processes_.find(key);
  if (found == processes_.end()) return {};
  const Slots& slots = found->second;
  // With slot 100 open, this covers slots 40 to 99; the open one is left out.
  const std::uint64_t from = slot_ > slotCount ? slot_ - slotCount : 0;
  std::vector<double> out;
  out.reserve(slot_ - from);
  for (std::uint64_t slot = from; slot < slot_; ++slot) {
    out.push_back(slot < slots.firstSlot ? NAN : slots.closed[static_cast<std::size_t>(measure)][slot % slotCount]);
  }
  return out;
}

}  // namespace tessary::cli
