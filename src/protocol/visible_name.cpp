#include "protocol/visible_name.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "base/utf8_text.h"

namespace tessary::protocol {
namespace {

bool hidden(utf8proc_int32_t point) {
  switch (utf8proc_category(point)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return utf8proc_get_property(point)->ignorable != 0;
  }
}

void appendEscape(std::string& out, utf8proc_int32_t point) {
  char escape[12];
  const auto value = static_cast<unsigned>(point);
  if (value <= 0xFF) {
    std::snprintf(escape, sizeof escape, "\\x%02X", value);
  } else if (value <= 0xFFFF) {
    std::snprintf(escape, sizeof escape, "\\u%04X", value);
  } else {
    std::snprintf(escape, sizeof escape, "\\U%08X", value);
  }
  out += escape;
}

}  // namespace

std::string visibleName(std::string_view text) {
  const std::string decoded = utf8Decoded(text);
  std::string out;
  out.reserve(decoded.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(decoded.data());
  std::size_t at = 0;
  while (at < decoded.size()) {
    utf8proc_int32_t point = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(decoded.size() - at), &point);
    const auto size = static_cast<std::size_t>(length > 0 ? length : 1);  // decoded text is always well formed
    if (length > 0 && hidden(point)) {
      appendEscape(out, point);
    } else {
      out.append(decoded, at, size);
    }
    at += size;
  }
  return out;
}

}  // namespace tessary::protocol
