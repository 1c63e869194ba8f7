#pragma once
// The code-signing gate in the Unix-socket channel's admission seam.
#include <memory>

#include "gate/code_signing_gate.h"
#include "platform/connection_gate.h"

namespace tessary::gate {

// Admits a peer that passes CodeSigningGate::admit against the connection's requirement,
// with its random challenge, and checks every later frame's senders against the admitted
// process. A gate whose settings do not load (an anchor that is not one certificate)
// refuses every peer.
std::unique_ptr<platform::ConnectionGate> makeCodeSigningConnectionGate(CodeSigningGateSettings settings,
                                                                        std::shared_ptr<platform::PeerProbe> probe);

}  // namespace tessary::gate
