#pragma once
#include <memory>
#include <string>

#include "platform/log.h"

namespace tessary::platform::linux_os {

// The systemd journal (native datagram protocol) when its socket exists, else "<3>"-prefixed
// lines on stderr. The sink is chosen once, here, because a datagram to a missing journal
// would be lost without a trace.
std::unique_ptr<Log> makeSystemLog(const std::string& subsystem, const std::string& category,
                                   const std::string& identifier,
                                   const std::string& journalSocket = "/run/systemd/journal/socket");

}  // namespace tessary::platform::linux_os
