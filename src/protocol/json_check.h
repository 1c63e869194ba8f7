#pragma once
// Whether text is JSON at all, before any reader looks for its keys.
#include <string_view>

namespace tessary::protocol {

// True when `text` is exactly one JSON value (RFC 8259) in well-formed UTF-8, with blanks
// around it. Nesting is bounded only by the text's length and numbers by nothing: a reader
// must be able to pass over whatever an unknown key holds, at any depth and of any size.
bool isJsonText(std::string_view text);

// The same, and the value is an object.
bool isJsonObjectText(std::string_view text);

}  // namespace tessary::protocol
