#pragma once
// A process's owner from its procfs directory: the directory's owner is the effective uid
// now, also for a process that is no longer dumpable after a change of user (its files then
// show root). One fstatat per question, through a /proc descriptor kept from the start.
#include <memory>
#include <string>

#include "platform/process_owners.h"

namespace tessary::platform::linux_os {

std::unique_ptr<ProcessOwners> makeProcDirectoryOwners(const std::string& procRoot = "/proc");

}  // namespace tessary::platform::linux_os
