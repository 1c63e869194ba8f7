#pragma once
// The flags of `tessary top`, like top's own: -d SECONDS, -n COUNT, -b, -u USER, -p PID,
// -o FIELD, -w COLUMNS.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "top_screen_text.h"

namespace tessary::cli {

struct TopOptions {
  std::chrono::milliseconds interval{1000};
  std::optional<long> frames;        // -n: stop after this many
  bool batch = false;                // -b: plain text frames, no terminal control
  std::optional<std::size_t> width;  // -w: batch line width; default no limit
  ViewState view;                    // -o, -u, -p
};

// The options, or the message for bad usage.
Result<TopOptions> parseTopOptions(const std::vector<std::string>& arguments);

// "cpu", "mem", "disk", "gpu", "energy", "pid", "name" (as for -o).
std::optional<Column> sortFieldNamed(const std::string& name);

inline constexpr const char* topUsage =
    "top [-b] [-d SEC] [-n N] [-o FIELD] [-u USER] [-p PIDS] [-w COLS]";

}  // namespace tessary::cli
