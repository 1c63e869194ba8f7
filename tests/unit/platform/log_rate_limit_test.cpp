/*
 * Checks a limiter that lets a burst of lines per kind through in each interval and counts the
 * rest for a later summary. Times are passed in as plain nanoseconds, so the tests step through
 * intervals without waiting. A suppressed count leaves the limiter either through takeEnded or
 * with the kind's next line, whichever comes first. The last test shows where a kind comes from
 * when a line is logged.
 */
#include "platform/log_rate_limit.h"

#include <gtest/gtest.h>

#include "platform/fake/recording_log.h"
#include "platform/log_format.h"

namespace tessary::platform {
namespace {

constexpr std::uint64_t s = 1'000'000'000;

LogRateLimit limit(std::size_t burst, std::size_t maxKinds = 64) {
  return LogRateLimit({.burst = burst, .intervalNanoseconds = 30 * s, .maxKinds = maxKinds});
}

TEST(LogRateLimit, PassesABurstPerKindAndCountsTheRestUntilTheIntervalEnds) {
  LogRateLimit limiter = limit(3);
  int passed = 0;
  for (int i = 0; i < 10; ++i)
    passed += limiter.admit("exited with %d", "exited with " + std::to_string(i), 100 * s + i).pass;
  EXPECT_EQ(passed, 3);
  // Another kind has a burst of its own.
  EXPECT_TRUE(limiter.admit("no task list", "no task list", 101 * s).pass);
  // The interval runs from the kind's first line, at 100 s, so it ends at 130 s; the second kind's
  // ends a second later.
  EXPECT_EQ(limiter.nextEnd(), 130 * s);
  EXPECT_TRUE(limiter.takeEnded(130 * s - 1).empty());

  const std::vector<LogRateLimit::Suppressed> ended = limiter.takeEnded(130 * s);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].count, 7u);
  EXPECT_EQ(ended[0].lastLine, "exited with 9");
  // By 200 s the other kind has ended as well, but it suppressed nothing and so gives no entry.
  EXPECT_TRUE(limiter.takeEnded(200 * s).empty()) << "a count is reported once";
  EXPECT_EQ(limiter.nextEnd(), std::nullopt);
  // A new interval starts with the next line and passes a new burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit("exited with %d", "exited with 1", 200 * s).pass);
  EXPECT_FALSE(limiter.admit("exited with %d", "exited with 1", 200 * s).pass);
}

TEST(LogRateLimit, ACountNotYetTakenComesWithTheKindsNextLine) {
  LogRateLimit limiter = limit(1);
  EXPECT_TRUE(limiter.admit("k", "first", 0).pass);
  EXPECT_FALSE(limiter.admit("k", "second", 1).pass);
  EXPECT_FALSE(limiter.admit("k", "third", 2).pass);
  // The first interval ended at 30 s, so this line starts a new one and carries the old count with
  // it.
  const LogRateLimit::Verdict later = limiter.admit("k", "fourth", 31 * s);
  EXPECT_TRUE(later.pass);
  ASSERT_TRUE(later.endedBefore.has_value());
  EXPECT_EQ(later.endedBefore->count, 2u);
  EXPECT_EQ(later.endedBefore->lastLine, "third");
  EXPECT_TRUE(limiter.takeEnded(100 * s).empty());
}

TEST(LogRateLimit, KindsBeyondTheTableShareOneCountAndEndedOnesMakeRoom) {
  LogRateLimit limiter = limit(1, 2);
  EXPECT_TRUE(limiter.admit("a", "a", 0).pass);
  EXPECT_TRUE(limiter.admit("b", "b", 0).pass);
  EXPECT_TRUE(limiter.admit("c", "c", 0).pass);
  EXPECT_FALSE(limiter.admit("d", "d", 0).pass) << "c and d share the overflow count";
  // Once a and b have ended with nothing to report they make room for a new kind.
  EXPECT_TRUE(limiter.admit("e", "e", 31 * s).pass);
  // f passes because it has a slot of its own; sharing the overflow count with e, it would exceed
  // the burst of 1.
  EXPECT_TRUE(limiter.admit("f", "f", 31 * s).pass);
}

TEST(LogRateLimit, DescribesACount) {
  const LogRateLimit limiter = limit(10);
  EXPECT_EQ(limiter.describe({23, "powermetrics exited with 3"}),
            "Suppressed 23 more lines like \"powermetrics exited with 3\" (at most 10 of a kind are written per 30 s)");
  EXPECT_EQ(limiter.describe({1, "x"}),
            "Suppressed 1 more line like \"x\" (at most 10 of a kind are written per 30 s)");
}

TEST(LogFormat, WriteLogGivesTheTemplateAsTheKind) {
  fake::RecordingLog log;
  writeLog(log, LogLevel::warning, "powermetrics exited with %d", {std::int64_t{9}});
  log.error("plain");
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, LogLevel::warning);
  // The unfilled template is the kind, so lines that differ only in the number share one burst.
  EXPECT_EQ(entries[0].kind, "powermetrics exited with %d");
  EXPECT_EQ(entries[0].line, "powermetrics exited with 9");
  EXPECT_EQ(entries[1].level, LogLevel::error);
  EXPECT_EQ(entries[1].kind, "plain");
}

}  // namespace
}  // namespace tessary::platform
