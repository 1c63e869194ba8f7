#include "energy/xml_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/utf8_text.h"

namespace tessary::energy {
namespace {

bool isXmlCharacter(std::uint32_t code) {
  return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
         (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// `code` is a character XML allows, so a Unicode scalar value.
char* appendUtf8(char* out, std::uint32_t code) { return out + encodeUtf8(static_cast<char32_t>(code), out); }

// Writes the character that the reference `name` (between "&" and ";") stands for.
// A character reference is at least as long as its UTF-8 form ("&#9;" is 4 bytes for 1,
// "&#x10000;" 9 for 4), so `out` never passes the reference it decodes.
char* appendReference(char* out, std::string_view name) {
  if (name == "lt") return appendUtf8(out, '<');
  if (name == "gt") return appendUtf8(out, '>');
  if (name == "amp") return appendUtf8(out, '&');
  if (name == "quot") return appendUtf8(out, '"');
  if (name == "apos") return appendUtf8(out, '\'');
  if (name.size() < 2 || name[0] != '#') return nullptr;
  name.remove_prefix(1);
  int base = 10;
  if (name[0] == 'x') {
    base = 16;
    name.remove_prefix(1);
  }
  // from_chars takes no sign for an unsigned type, so only digits get through.
  std::uint32_t code = 0;
  const auto [last, error] = std::from_chars(name.data(), name.data() + name.size(), code, base);
  if (name.empty() || error != std::errc() || last != name.data() + name.size() || !isXmlCharacter(code)) {
    return nullptr;
  }
  return appendUtf8(out, code);
}

}  // namespace

std::optional<std::string_view> decodeXmlText(char* begin, char* end) {
  char* read = begin;
  while (read != end && *read != '&' && *read != '\r') ++read;
  char* write = read;
  while (read != end) {
    const char c = *read;
    if (c == '\r') {
      *write++ = '\n';
      ++read;
      if (read != end && *read == '\n') ++read;
    } else if (c != '&') {
      *write++ = c;
      ++read;
    } else {
      char* semicolon = static_cast<char*>(std::memchr(read, ';', static_cast<std::size_t>(end - read)));
      if (semicolon == nullptr) return std::nullopt;
      write = appendReference(write, std::string_view(read + 1, static_cast<std::size_t>(semicolon - read - 1)));
      if (write == nullptr) return std::nullopt;
      read = semicolon + 1;
    }
  }
  return std::string_view(begin, static_cast<std::size_t>(write - begin));
}

std::string_view foldLineEnds(char* begin, char* end) {
  char* read = static_cast<char*>(std::memchr(begin, '\r', static_cast<std::size_t>(end - begin)));
  if (read == nullptr) return std::string_view(begin, static_cast<std::size_t>(end - begin));
  char* write = read;
  while (read != end) {
    if (*read == '\r') {
      *write++ = '\n';
      ++read;
      if (read != end && *read == '\n') ++read;
    } else {
      *write++ = *read++;
    }
  }
  return std::string_view(begin, static_cast<std::size_t>(write - begin));
}

}  // namespace tessary::energy
