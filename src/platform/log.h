#pragma once
// The process-wide log. Lines arrive fully formatted, each with its level and its kind: the
// template it was made from, so that a burst of lines of one kind can be limited as one.
#include <string_view>

namespace tessary::platform {

// The syslog priorities the journal files lines under.
enum class LogLevel { error = 3, warning = 4, notice = 5, info = 6 };

class Log {
 public:
  virtual ~Log() = default;
  // Thread-safe. Never waits for whoever reads the log: a log that cannot take the line
  // loses it (and says so later) rather than hold up the caller.
  virtual void write(LogLevel level, std::string_view kind, std::string_view line) = 0;

  // A line at level error that is its own kind.
  void error(std::string_view line) { write(LogLevel::error, line, line); }
};

}  // namespace tessary::platform
