#pragma once
// The text of XML character data as the document means it, decoded in place.
#include <optional>
#include <string_view>

namespace tessary::energy {

// Decodes the references in [begin, end) (the five predefined entities and decimal or
// hexadecimal character references) and folds line ends ("\r\n" and "\r" become "\n"),
// writing over the same bytes: the decoded text is never longer than the raw text. Nothing
// when a reference is unknown, unterminated, or names a code point XML does not allow.
std::optional<std::string_view> decodeXmlText(char* begin, char* end);

// Folds the line ends of [begin, end) in place, for text taken as it is (CDATA sections).
std::string_view foldLineEnds(char* begin, char* end);

}  // namespace tessary::energy
