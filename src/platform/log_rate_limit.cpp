#include "platform/log_rate_limit.h"

#include <algorithm>

#include "platform/log_format.h"

namespace tessary::platform {

LogRateLimit::Verdict LogRateLimit::admit(std::string_view kind, std::string_view line, std::uint64_t now) {
  auto found = intervals_.find(kind);
  if (found == intervals_.end()) {
    if (intervals_.size() >= settings_.maxKinds) {
      // Forget the kinds whose interval is over with nothing left to report.
      std::erase_if(intervals_,
                    [&](const auto& entry) { return ended(entry.second, now) && entry.second.suppressed.count == 0; });
    }
    // Still full: the newcomer shares the overflow count, whose key no template has.
    const std::string_view key = intervals_.size() >= settings_.maxKinds ? std::string_view() : kind;
    found = intervals_.try_emplace(std::string(key), Interval{now, 0, {}}).first;
  }
  Verdict verdict;
  Interval& interval = found->second;
  if (ended(interval, now)) {
    if (interval.suppressed.count > 0) verdict.endedBefore = std::move(interval.suppressed);
    interval = Interval{now, 0, {}};
  }
  if (interval.passed < settings_.burst) {
    ++interval.passed;
    verdict.pass = true;
  } else {
    ++interval.suppressed.count;
    interval.suppressed.lastLine = std::string(line);
  }
  return verdict;
}

std::vector<LogRateLimit::Suppressed> LogRateLimit::takeEnded(std::uint64_t now) {
  std::vector<Suppressed> taken;
  for (auto& [kind, interval] : intervals_) {
    if (interval.suppressed.count > 0 && ended(interval, now)) {
      taken.push_back(std::move(interval.suppressed));
      interval.suppressed = {};
    }
  }
  return taken;
}

std::optional<std::uint64_t> LogRateLimit::nextEnd() const {
  std::optional<std::uint64_t> earliest;
  for (const auto& [kind, interval] : intervals_) {
    if (interval.suppressed.count == 0) continue;
    const std::uint64_t end = interval.start + settings_.intervalNanoseconds;
    earliest = earliest ? std::min(*earliest, end) : end;
  }
  return earliest;
}

std::string LogRateLimit::describe(const Suppressed& suppressed) const {
  return formatLogLine("Suppressed %d more %{public}s like \"%{public}s\" (at most %d of a kind are written per %d s)",
                       {static_cast<std::int64_t>(suppressed.count), suppressed.count == 1 ? "line" : "lines",
                        suppressed.lastLine, static_cast<std::int64_t>(settings_.burst),
                        static_cast<std::int64_t>(settings_.intervalNanoseconds / 1'000'000'000)});
}

}  // namespace tessary::platform
