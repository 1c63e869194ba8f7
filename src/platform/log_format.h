#pragma once
// Formats the daemon's log templates. "%{public}s" takes a string and "%d" an integer, in
// order; "public" only marks privacy, so the written line is the plain text.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/log.h"

namespace tessary::platform {

using LogArgument = std::variant<std::string_view, std::int64_t>;

std::string formatLogLine(std::string_view format, std::initializer_list<LogArgument> arguments);

// Writes the formatted line with the template as its kind.
void writeLog(Log& log, LogLevel level, std::string_view format, std::initializer_list<LogArgument> arguments = {});

}  // namespace tessary::platform
