#include "protocol/json_check.h"

#include <simdjson.h>

#include <cstring>
#include <vector>

// Hand-written because the library at hand cannot say it: simdjson's DOM parser refuses
// numbers beyond 64 bits and needs its depth bound before it starts, and its On-Demand
// reader passes over what is not read without checking it. The grammar is small, and the
// check holds one byte per open container instead of a frame of the call stack.
namespace tessary::protocol {
namespace {

class JsonChecker {
 public:
  explicit JsonChecker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool whole() {
    for (;;) {
      // A value is due.
      skipBlanks();
      if (p_ == end_) return false;
      if (*p_ == '{' || *p_ == '[') {
        const char opening = *p_++;
        skipBlanks();
        if (p_ == end_ || *p_ != closing(opening)) {
          open_.push_back(opening);
          if (!memberStart()) return false;
          continue;
        }
        ++p_;  // an empty container, whole at once
      } else if (!scalar()) {
        return false;
      }
      // A value is whole: close what it ends, up to the next member or the end of the text.
      for (;;) {
        skipBlanks();
        if (open_.empty()) return p_ == end_;
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          if (!memberStart()) return false;
          break;
        }
        if (*p_ != closing(open_.back())) return false;
        ++p_;
        open_.pop_back();
      }
    }
  }

 private:
  static char closing(char opening) { return opening == '{' ? '}' : ']'; }

  void skipBlanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // Before a member of the innermost container: an object's member starts with its key.
  bool memberStart() {
    if (open_.back() != '{') return true;
    skipBlanks();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipBlanks();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool digits() {
    if (p_ == end_ || !isDigit(*p_)) return false;
    while (p_ != end_ && isDigit(*p_)) ++p_;
    return true;
  }

  bool number() {
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  // At the opening quote.
  bool string() {
    ++p_;
    while (p_ != end_) {
      const char c = *p_++;
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') continue;
      if (p_ == end_) return false;
      const char escaped = *p_++;
      if (escaped == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (p_ == end_ || !isHexDigit(*p_)) return false;
          ++p_;
        }
      } else if (escaped == '\0' || std::strchr("\"\\/bfnrt", escaped) == nullptr) {
        return false;
      }
    }
    return false;
  }

  const char* p_;
  const char* const end_;
  std::vector<char> open_;  // the opening bytes of the containers not yet closed
};

}  // namespace

bool isJsonText(std::string_view text) {
  return simdjson::validate_utf8(text.data(), text.size()) && JsonChecker(text).whole();
}

bool isJsonObjectText(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\n\r");
  return first != std::string_view::npos && text[first] == '{' && isJsonText(text);
}

}  // namespace tessary::protocol
