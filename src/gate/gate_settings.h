#pragma once
// What the build fixed for the connection gate: the one anchor certificate client signatures
// must chain to, and the name of the client group (TESSARY_GATE_ANCHOR, TESSARY_CLIENT_GROUP).
// Nothing is read at run time but the group's gid, which the composition root looks up.
#include <optional>
#include <string_view>

namespace tessary::gate {

std::string_view buildTrustAnchorPem();
// Nothing only in the development setting TESSARY_DEVELOPMENT_GATE_WITHOUT_CLIENT_GROUP.
std::optional<std::string_view> buildClientGroupName();

}  // namespace tessary::gate
