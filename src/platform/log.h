#pragma once
// The process-wide error log. Lines arrive fully formatted; every line is written at
// level error.
#include <string_view>

namespace tessary::platform {

class Log {
 public:
  virtual ~Log() = default;
  // Thread-safe.
  virtual void error(std::string_view line) = 0;
};

}  // namespace tessary::platform
