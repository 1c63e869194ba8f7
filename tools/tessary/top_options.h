#pragma once
// The flags of `tessary top`, like top's own and written the same ways: -d SECONDS (or
// -d0.5), -n COUNT, -b, -u USER, -p PID, -o FIELD, -w COLUMNS, -c (command lines), -t (the
// tree), and letters packed behind one dash (-bn1, -bc -n 2).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "top_screen.h"

namespace tessary::cli {

struct TopOptions {
  std::chrono::milliseconds interval{1000};
  bool intervalGiven = false;        // -d: over the saved settings
  bool sortGiven = false;            // -o: likewise
  std::optional<long> frames;        // -n: stop after this many
  bool batch = false;                // -b: plain text frames, no terminal control
  std::optional<std::size_t> width;  // -w: batch line width; default no limit
  ViewState view;                    // -o, -u, -p, -c, -t
};

// Whether a user name names an account (a uid in decimal always does).
using UserCheck = std::function<bool(const std::string&)>;
// The passwd database's answer.
bool accountExists(const std::string& user);

// The options, or the message for bad usage (an unknown user among them).
Result<TopOptions> parseTopOptions(const std::vector<std::string>& arguments,
                                   const UserCheck& knownUser = accountExists);

// "cpu", "mem", "disk", "gpu", "energy", "pid", "name" (as for -o).
std::optional<Column> sortFieldNamed(const std::string& name);
// The -o name of a sortable column.
std::string sortFieldName(Column column);

inline constexpr const char* topUsage = "top [-bct] [-d SEC] [-n N] [-o FIELD] [-u USER] [-p PIDS] [-w W]";

}  // namespace tessary::cli
