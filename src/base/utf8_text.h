#pragma once
// UTF-8 text. Text that comes from the system (process names, paths, snapshot bytes) is
// decoded leniently: every ill-formed sequence becomes U+FFFD and decoding never fails. Text a
// peer must send well-formed (an operation name) is validated by the same table. Prefix tests
// on names compare user-perceived characters under canonical equivalence, the way a user
// reads them.
#include <cstddef>
#include <string>
#include <string_view>

namespace tessary {

// Well-formed UTF-8 of `bytes`, each maximal ill-formed subpart replaced by U+FFFD (the
// replacement practice Unicode recommends: one U+FFFD for a truncated sequence).
std::string utf8Decoded(std::string_view bytes);

// Whether `bytes` are well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence. Exactly the bytes that utf8Decoded leaves as they are.
bool isUtf8(std::string_view bytes);

// Writes the UTF-8 form of `scalar` (a Unicode scalar value: at most U+10FFFF, no surrogate)
// to `out`, which has room for 4 bytes, and returns how many bytes it wrote (1 to 4).
std::size_t encodeUtf8(char32_t scalar, char* out);

// Whether `text` begins with `prefix`, both well-formed UTF-8, comparing extended grapheme
// clusters for canonical equivalence; the prefix must end on a cluster boundary of `text`.
// Case-sensitive. An empty prefix is a prefix of everything.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);

}  // namespace tessary
