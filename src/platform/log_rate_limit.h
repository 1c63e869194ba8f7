#pragma once
// Limits how many lines of one kind reach the log: at most `burst` per interval, counted from
// the first line of the kind; the rest of that interval's lines of the kind are counted
// instead, and the count is written once the interval has ended. So a sampler that writes
// garbage all day costs the journal a few lines a minute and the reader learns how many were
// left out. Pure bookkeeping on a clock of the caller's; not thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::platform {

class LogRateLimit {
 public:
  struct Settings {
    std::size_t burst = 10;
    std::uint64_t intervalNanoseconds = 30'000'000'000;
    // Kinds are templates, so few; lines of kinds beyond this many share one count.
    std::size_t maxKinds = 64;
  };

  // What was left out of one kind's interval: how many lines, and the last of them.
  struct Suppressed {
    std::uint64_t count = 0;
    std::string lastLine;
  };

  struct Verdict {
    bool pass = false;
    // The kind's previous interval ended with lines left out: write this before the line.
    std::optional<Suppressed> endedBefore;
  };

  LogRateLimit() : LogRateLimit(Settings{}) {}
  explicit LogRateLimit(Settings settings) : settings_(settings) {}

  Verdict admit(std::string_view kind, std::string_view line, std::uint64_t now);
  // The counts of the intervals that have ended by `now` with lines left out, once each.
  std::vector<Suppressed> takeEnded(std::uint64_t now);
  // When the earliest interval with lines left out ends; nothing when none has any.
  std::optional<std::uint64_t> nextEnd() const;

  // The line that reports a count: `Suppressed 23 more lines like "..." (at most 10 of a
  // kind are written per 30 s)`.
  std::string describe(const Suppressed& suppressed) const;

 private:
  struct Interval {
    std::uint64_t start = 0;
    std::size_t passed = 0;
    Suppressed suppressed;
  };
  bool ended(const Interval& interval, std::uint64_t now) const {
    return now >= interval.start && now - interval.start >= settings_.intervalNanoseconds;
  }

  Settings settings_;
  std::map<std::string, Interval, std::less<>> intervals_;
};

}  // namespace tessary::platform
