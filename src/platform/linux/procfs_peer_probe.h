#pragma once
// The peer probe on Linux: SO_PEERCRED and SO_PEERPIDFD pin the peer, its /proc
// directory is opened once and tied to the pidfd, and every fact is read through that
// directory, so none can be about another process that later got the same pid.
#include <memory>

#include "platform/peer_probe.h"

namespace tessary::platform::linux_os {

std::unique_ptr<platform::PeerProbe> makeProcfsPeerProbe();

}  // namespace tessary::platform::linux_os
