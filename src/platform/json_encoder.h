#pragma once
// A JSON writer that produces the form of the platform's default JSON encoder: compact, keys
// in the order written, "/" escaped as "\/", doubles in shortest round-trip form with
// integral values written without ".0". A non-finite number makes the whole encoding fail.
//
// Records provide `void writeJson(JsonWriter&, const Record&)`, found by argument-dependent
// lookup; `JsonEncoder::encode` runs it and returns the bytes or nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.h"

namespace tessary::platform {

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void integer(std::int64_t value);
  void unsignedInteger(std::uint64_t value);
  void number(double value);
  void boolean(bool value);

  // Writes `name: value`; an absent optional writes nothing at all.
  template <class T>
  void field(std::string_view name, const T& value) {
    key(name);
    write(value);
  }
  template <class T>
  void field(std::string_view name, const std::optional<T>& value) {
    if (value) field(name, *value);
  }

  bool failed() const { return failed_; }
  // The text, or nothing when a number could not be written or the nesting is unbalanced.
  std::optional<std::string> finish() &&;

 private:
  void write(std::string_view text) { string(text); }
  void write(const std::string& text) { string(text); }
  void write(const char* text) { string(text); }
  void write(bool value) { boolean(value); }
  void write(double value) { number(value); }
  void write(float value) { number(value); }
  template <class T>
  void write(const T& value) requires std::is_integral_v<T> {
    if constexpr (std::is_signed_v<T>) {
      integer(value);
    } else {
      unsignedInteger(value);
    }
  }
  template <class T>
  void write(const std::vector<T>& values) {
    beginArray();
    for (const T& element : values) write(element);
    endArray();
  }
  template <class T>
  void write(const T& record) requires std::is_class_v<T> {
    writeJson(*this, record);
  }

  void beforeValue();

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> firstInContainer_;
  bool afterKey_ = false;
  bool failed_ = false;
};

// Formats a finite double the way the encoder does (exposed for tests and other writers).
std::string formatJsonNumber(double value);

class JsonEncoder {
 public:
  template <class T>
  Reply encode(const T& value) const {
    JsonWriter writer;
    writeJson(writer, value);
    std::optional<std::string> text = std::move(writer).finish();
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
  }
};

}  // namespace tessary::platform
