#pragma once
// Text that comes from the system (process names, paths, snapshot bytes) is decoded leniently:
// every ill-formed sequence becomes U+FFFD and decoding never fails. Prefix tests on names
// compare user-perceived characters under canonical equivalence, the way a user reads them.
#include <string>
#include <string_view>

namespace tessary::protocol {

// Well-formed UTF-8 of `bytes`, each maximal ill-formed subpart replaced by U+FFFD (the
// replacement practice Unicode recommends: one U+FFFD for a truncated sequence).
std::string utf8Decoded(std::string_view bytes);

// Whether `text` begins with `prefix`, both well-formed UTF-8, comparing extended grapheme
// clusters for canonical equivalence; the prefix must end on a cluster boundary of `text`.
// Case-sensitive. An empty prefix is a prefix of everything.
bool hasCharacterPrefix(std::string_view text, std::string_view prefix);

}  // namespace tessary::protocol
