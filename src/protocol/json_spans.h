#pragma once
// The members of an object and the elements of an array as spans of their text, for text
// already checked as JSON (isJsonText): a large document can then be read one part at a time,
// each handed to a reader on its own, instead of indexing the whole text at once.
#include <cstddef>
#include <string_view>

namespace tessary::protocol {

// Where the value that starts at `at` (no blank before it) ends: one past its last byte.
std::size_t jsonValueEnd(std::string_view text, std::size_t at);
// The first byte at or after `at` that is not a blank.
std::size_t skipJsonBlanks(std::string_view text, std::size_t at);

// `each(key, value)` for each member of `object` in order: the key with its quotes and
// escapes as written, the value as written. `object` is one object, blanks around it allowed.
template <class Each>
void forEachJsonMember(std::string_view object, Each each) {
  std::size_t at = skipJsonBlanks(object, skipJsonBlanks(object, 0) + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t keyEnd = jsonValueEnd(object, at);
    const std::size_t valueAt = skipJsonBlanks(object, skipJsonBlanks(object, keyEnd) + 1);  // past the colon
    const std::size_t valueEnd = jsonValueEnd(object, valueAt);
    each(object.substr(at, keyEnd - at), object.substr(valueAt, valueEnd - valueAt));
    at = skipJsonBlanks(object, valueEnd);
    if (at < object.size() && object[at] == ',') at = skipJsonBlanks(object, at + 1);
  }
}

// `each(element)` for each element of `array` in order, as written.
template <class Each>
void forEachJsonElement(std::string_view array, Each each) {
  std::size_t at = skipJsonBlanks(array, skipJsonBlanks(array, 0) + 1);
  while (at < array.size() && array[at] != ']') {
    const std::size_t end = jsonValueEnd(array, at);
    each(array.substr(at, end - at));
    at = skipJsonBlanks(array, end);
    if (at < array.size() && array[at] == ',') at = skipJsonBlanks(array, at + 1);
  }
}

}  // namespace tessary::protocol
