#pragma once
// Which readings of an energy report a requester may see. The sampler child reports every
// process of the machine with only its pid and name, so who may see each one is decided by
// its owner now, asked for when the reply is made: the visibility rule of the counters reply.
// The owner asked for is that of the process that held the pid since the reports began to
// list it: a pid reused since then belongs to another process, whose owner decides nothing
// about what was measured of the one before.
#include <cstdint>

#include "energy/energy_averaging.h"
#include "platform/process_owners.h"

namespace tessary::energy {

// Keeps the readings of the processes `requesterUserID` may see. A process that has gone, or
// whose owner cannot be read, is kept for root alone (nothing of it can be another user's
// secret to root).
void keepVisibleReadings(AveragedReport& averaged, std::uint32_t requesterUserID, platform::ProcessOwners& owners);

}  // namespace tessary::energy
