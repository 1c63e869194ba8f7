#pragma once
// Reading the JSON replies before their record readers exist: a strict check that the bytes
// are one JSON object, and an indented form for people that keeps every value's text.
#include <optional>
#include <string>

#include "base/bytes.h"

namespace tessary::client {

// True when `bytes` are exactly one JSON object in valid UTF-8.
bool isJsonObject(const Bytes& bytes);

// The same JSON with two-space indentation; nothing when it is not a JSON object. Numbers
// and strings are copied as written, so nothing is rounded or re-escaped.
std::optional<std::string> prettyJson(const Bytes& bytes);

}  // namespace tessary::client
