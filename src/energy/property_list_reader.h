#pragma once
// The single pass behind `PropertyList`: checks one document and hands its values on.
#include "energy/property_list.h"

namespace tessary::energy {

// Reads the document in [begin, end), decoding its text in place, so the views handed to
// `handler` point into those bytes. The bytes must already be well-formed UTF-8 without
// NUL and at most `PropertyList::maxBytes` long. False when the document is malformed.
bool readPropertyListDocument(char* begin, char* end, PropertyListHandler& handler);

}  // namespace tessary::energy
