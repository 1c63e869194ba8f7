#pragma once
// The pieces every procfs parser is made of: lines of "key: value", blank-separated figures
// and sums that hold at the largest value. None of them throws or reads past the text.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::system {

// The whole of `text` as a number, nothing else in it.
template <class T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The next run of non-blank characters of `rest` (blanks: space, tab, newline), taken off it;
// empty at the end.
std::string_view nextToken(std::string_view& rest);

// Calls `each(line)` for every line of `text`, without its '\n'; the last line may lack one.
template <class Each>
void forEachLine(std::string_view text, Each&& each) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// What follows `key` (which carries its ':') on the first line that starts with it.
std::optional<std::string_view> keyedValue(std::string_view text, std::string_view key);

// Exactly `N` numbers separated by blanks in `value`; nothing when there are more or fewer
// or one is no number of type T.
template <class T, std::size_t N>
std::optional<std::array<T, N>> figures(std::string_view value) {
  std::array<T, N> numbers{};
  for (T& number : numbers) {
    const std::optional<T> parsed = wholeNumber<T>(nextToken(value));
    if (!parsed) return std::nullopt;
    number = *parsed;
  }
  if (!nextToken(value).empty()) return std::nullopt;
  return numbers;
}

// A "key: <n> kB" line in bytes; 0 when it is missing or malformed.
std::uint64_t kilobytesOf(std::string_view text, std::string_view key);

// Figures the kernel could never report still must not wrap around to small ones.
constexpr std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > ~0ULL - b ? ~0ULL : a + b; }
constexpr std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > ~0ULL / b ? ~0ULL : a * b;
}

}  // namespace tessary::system
