#include "client/json_text.h"

#include <simdjson.h>

namespace tessary::client {

bool isJsonObject(const Bytes& bytes) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const simdjson::padded_string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return false;
  return root.type() == simdjson::dom::element_type::OBJECT;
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
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;  // the input's own white space gives way to ours
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

}  // namespace tessary::client
