#pragma once
// Names that come from the system (process names, account names) shown to people: in the
// live view's table and in the exporter's label values. Anyone can name a process, and a name
// may hold characters that steer a terminal (escape sequences, carriage returns, backspaces)
// or change how the text around them reads without showing themselves (bidirectional
// overrides and isolates, zero-width spaces and joiners, tag characters), so that a process
// could redraw the screen or pass for another name ("sshd" followed by a zero-width space
// reads as "sshd"). Each such character is written out instead, as "\x1B", "\u202E" or
// "\U000E0041", so it is both harmless and seen.
#include <string>
#include <string_view>

namespace tessary::protocol {

// `text` with every control character (C0, DEL, C1), format character (general category Cf:
// the bidirectional controls U+200E-U+200F, U+202A-U+202E, U+2066-U+2069, U+061C, the
// zero-width characters, U+FEFF, ...), line and paragraph separator and default-ignorable
// code point (variation selectors, fillers) replaced by its escape; ill-formed UTF-8 becomes
// U+FFFD first. Everything else, backslashes included, is kept as it is, so an ordinary name
// comes back unchanged.
std::string visibleName(std::string_view text);

}  // namespace tessary::protocol
