#include "platform/json_encoder.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessary::platform {

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!firstInContainer_.empty()) {
    if (!firstInContainer_.back()) out_ += ',';
    firstInContainer_.back() = false;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  firstInContainer_.push_back(true);
}

void JsonWriter::endObject() {
  out_ += '}';
  if (firstInContainer_.empty())
    failed_ = true;
  else
    firstInContainer_.pop_back();
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  firstInContainer_.push_back(true);
}

void JsonWriter::endArray() {
  out_ += ']';
  if (firstInContainer_.empty())
    failed_ = true;
  else
    firstInContainer_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  out_ += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '/': out_ += "\\/"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out_ += escaped;
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::unsignedInteger(std::uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::number(double value) {
  beforeValue();
  if (!std::isfinite(value)) {
    failed_ = true;
    out_ += '0';
    return;
  }
  out_ += formatJsonNumber(value);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

std::optional<std::string> JsonWriter::finish() && {
  if (failed_ || !firstInContainer_.empty() || afterKey_) return std::nullopt;
  return std::move(out_);
}

// Shortest round-trip digits, laid out like "%.17g": fixed notation while the decimal
// exponent is in [-4, 17), scientific with a signed two-digit exponent otherwise.
std::string formatJsonNumber(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

  std::string sign;
  if (text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  const std::size_t ePos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, ePos)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(ePos + 1)).c_str());

  std::string result = sign;
  if (exponent >= -4 && exponent < 17) {
    if (exponent < 0) {
      result += "0.";
      result.append(static_cast<std::size_t>(-exponent - 1), '0');
      result += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      result += digits;
      result.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
    } else {
      result += digits.substr(0, static_cast<std::size_t>(exponent) + 1);
      result += '.';
      result += digits.substr(static_cast<std::size_t>(exponent) + 1);
    }
    return result;
  }
  result += digits.substr(0, 1);
  if (digits.size() > 1) {
    result += '.';
    result += digits.substr(1);
  }
  char exponentText[16];
  std::snprintf(exponentText, sizeof exponentText, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  result += exponentText;
  return result;
}

}  // namespace tessary::platform
