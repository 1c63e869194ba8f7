#include "client/json_text.h"

#include "protocol/json_check.h"

namespace tessary::client {

// The check holds any nesting and any number, so that a value the reader does not know
// never makes the whole reply unreadable.
bool isJsonObject(const Bytes& bytes) {
  return protocol::isJsonObjectText(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> prettyJson(const Bytes& bytes) {
  if (!isJsonObject(bytes)) return std::nullopt;
  std::string out;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = static_cast<char>(bytes[i]);
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        const char next = i + 1 < bytes.size() ? static_cast<char>(bytes[i + 1]) : '\0';
        if (next == '}' || next == ']') {
          out += next;  // an empty container stays on one line
          ++i;
        } else {
          ++depth;
          newline();
        }
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':': out += ": "; break;
      case ' ':
      case '\t':
      case '\n':
      case '\r': break;  // the input's own white space gives way to ours
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace tessary::client
