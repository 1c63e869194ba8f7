#include "platform/log_format.h"

namespace tessary::platform {

std::string formatLogLine(std::string_view format, std::initializer_list<LogArgument> arguments) {
  constexpr std::string_view stringSpec = "%{public}s";
  constexpr std::string_view integerSpec = "%d";
  std::string line;
  line.reserve(format.size() + 32);
  const LogArgument* next = arguments.begin();
  for (std::size_t i = 0; i < format.size();) {
    std::string_view rest = format.substr(i);
    const bool isString = rest.starts_with(stringSpec);
    const bool isInteger = rest.starts_with(integerSpec);
    if ((isString || isInteger) && next != arguments.end()) {
      if (const auto* text = std::get_if<std::string_view>(next)) {
        line += *text;
      } else {
        line += std::to_string(std::get<std::int64_t>(*next));
      }
      ++next;
      i += isString ? stringSpec.size() : integerSpec.size();
    } else {
      line += format[i++];
    }
  }
  return line;
}

}  // namespace tessary::platform

namespace tessary::platform {

void writeLog(Log& log, LogLevel level, std::string_view format, std::initializer_list<LogArgument> arguments) {
  log.write(level, format, formatLogLine(format, arguments));
}

}  // namespace tessary::platform
