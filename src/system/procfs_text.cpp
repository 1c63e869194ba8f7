/*
 * Cuts procfs text into lines, tokens and byte counts through views into the caller's text,
 * copying nothing, so the views returned live only as long as that text.
 */
#include "system/procfs_text.h"

#include <algorithm>

namespace tessary::system {

std::string_view nextToken(std::string_view& rest) {
  constexpr std::string_view blanks = " \t\n";
  const std::size_t begin = rest.find_first_not_of(blanks);
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const std::size_t end = std::min(rest.find_first_of(blanks), rest.size());
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

std::optional<std::string_view> keyedValue(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    // The value keeps its leading blanks: of "VmRSS: 12 kB" it is " 12 kB", from which kilobytesOf
    // takes the token 12 and returns 12288.
    if (text.substr(0, end).starts_with(key)) return text.substr(key.size(), end - key.size());
    // A last line may lack its newline; the cap keeps remove_prefix within the text.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return std::nullopt;
}

std::uint64_t kilobytesOf(std::string_view text, std::string_view key) {
  std::optional<std::string_view> value = keyedValue(text, key);
  if (!value) return 0;
  const std::optional<std::uint64_t> kilobytes = wholeNumber<std::uint64_t>(nextToken(*value));
  return kilobytes ? saturatingMultiply(*kilobytes, 1024) : 0;
}

}  // namespace tessary::system
