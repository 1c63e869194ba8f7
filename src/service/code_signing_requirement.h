#pragma once
// The code-signing requirement that every connection gets before it is resumed. Nothing of
// it comes from the connection or the peer.
#include <string>
#include <string_view>

namespace tessary::HelperService {

// The developer team that signs both the daemon and its one client.
inline constexpr std::string_view team = "K3XV8R1TQ9";

// The client application's code-signing identifier, fixed when the daemon is built
// (CMake cache variable TESSARY_CLIENT_IDENTIFIER).
std::string_view clientIdentifier();

// identifier "<client>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
std::string codeSigningRequirement(std::string_view client, std::string_view teamIdentifier);

}  // namespace tessary::HelperService
