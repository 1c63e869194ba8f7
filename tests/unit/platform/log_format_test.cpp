/*
 * Checks how log templates are filled in: arguments replace the %{public}s and %d markers from
 * left to right, and a mismatch in their number is tolerated rather than treated as an error.
 */
#include "platform/log_format.h"

#include <gtest/gtest.h>

namespace tessary::platform {
namespace {

TEST(LogFormat, ReplacesMarkersInOrderWithPlainText) {
  EXPECT_EQ(formatLogLine("Cannot remove %{public}s: %{public}s",
                          {std::string_view("/a/b"), std::string_view("Permission denied")}),
            "Cannot remove /a/b: Permission denied");
  EXPECT_EQ(formatLogLine("powermetrics exited with %d", {std::int64_t{-3}}), "powermetrics exited with -3");
  EXPECT_EQ(formatLogLine("powermetrics report has no elapsed_ns or task list", {}),
            "powermetrics report has no elapsed_ns or task list");
}

TEST(LogFormat, MissingArgumentsLeaveTheMarkerAndExtraOnesAreIgnored) {
  // The one argument goes to the first marker, so %d stays as written.
  EXPECT_EQ(formatLogLine("a %{public}s b %d", {std::string_view("x")}), "a x b %d");
  EXPECT_EQ(formatLogLine("plain", {std::string_view("x")}), "plain");
}

}  // namespace
}  // namespace tessary::platform
