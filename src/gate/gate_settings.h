#pragma once
// What the build fixed for the connection gate: the one anchor certificate client signatures
// must chain to, and the optional marker group. Generated from the build settings
// TESSARY_GATE_ANCHOR and TESSARY_CLIENT_MARKER_GROUP; nothing is read at run time.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessary::gate {

std::string_view buildTrustAnchorPem();
std::optional<std::uint32_t> buildMarkerGroup();

}  // namespace tessary::gate
