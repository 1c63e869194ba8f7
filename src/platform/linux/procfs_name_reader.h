#pragma once
// The long names of processes on procfs, for every process source of the daemon. The kernel
// keeps 15 bytes of a command name (`comm`); where those may be a longer name cut short, the
// name is the base name of the first command-line argument that extends them, read from at
// most a few KiB of `cmdline` in one system call. That read waits for the process's
// memory-map lock, so it is made only by the name resolver's threads.
//
// Each read opens the instance's directory and checks its start time in `stat` first; the
// files read after it belong to that instance even if the pid is taken over meanwhile.
#include <memory>
#include <string>

#include "platform/process_name_reader.h"

namespace tessary::platform::linux_os {

std::shared_ptr<ProcessNameReader> makeProcfsNameReader(const std::string& procRoot = "/proc");

}  // namespace tessary::platform::linux_os
