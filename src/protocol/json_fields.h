#pragma once
// Reading the fields of the client's JSON records with simdjson's On-Demand API, after the
// whole text has been checked as JSON: keys a record does not name are passed over unread,
// so whatever they hold, at whatever depth, cannot fail the record.
#include <simdjson.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tessary::protocol {

namespace ondemand = simdjson::ondemand;

// A field that is there but holds what the record cannot take: the whole record fails.
struct InvalidField {};

// A field as read: its value, nothing for an absent field (missing or null), or invalid.
template <class T>
using FieldValue = Result<std::optional<T>, InvalidField>;

// The kind of a present value, nothing for null; invalid when it cannot be told.
FieldValue<ondemand::json_type> kindOf(ondemand::value& value);
// Any JSON number, as a double.
FieldValue<double> readNumber(ondemand::value value);
FieldValue<std::string> readString(ondemand::value value);
FieldValue<bool> readBoolean(ondemand::value value);
// An integer written without fraction or exponent, as its number type says.
FieldValue<ondemand::number_type> integerKind(ondemand::value& value);

// Each key of `object` in turn, with its value; keys `take` does not use are passed over
// whatever they hold. Where a key stands twice, the last one wins. False when the object
// cannot be read or `take` refuses a value.
template <class Take>
bool forEachField(ondemand::object object, Take take) {
  for (auto result : object) {
    ondemand::field field;
    std::string_view key;
    if (std::move(result).get(field) != simdjson::SUCCESS || field.unescaped_key().get(key) != simdjson::SUCCESS) {
      return false;
    }
    if (!take(key, field.value())) return false;
  }
  return true;
}

// Stores what was read; false when the read fails the record.
template <class T>
bool keep(FieldValue<T> read, std::optional<T>& into) {
  if (!read) return false;
  into = std::move(read).value();
  return true;
}

// A text checked whole as JSON and an object, ready to be read: the On-Demand reader
// looks only at what it reads, so the check comes first.
struct Document {
  simdjson::padded_string text;
  ondemand::parser parser;
  ondemand::document document;
};

std::unique_ptr<Document> parseObjectDocument(std::string_view json);

}  // namespace tessary::protocol
