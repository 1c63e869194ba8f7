#pragma once
#include <memory>

#include "platform/supervised_child.h"

namespace tessary::platform::linux_os {

// Children started with posix_spawn: standard input from and standard error to /dev/null,
// standard output to a pipe, every other descriptor closed, default signal dispositions and
// an empty signal mask, and a fixed minimal environment. The pipe and a pidfd are watched
// by one Asio thread of the launcher, which runs the output and exit callbacks in turn;
// signals go through the pidfd, so they can never reach a process that reused the pid.
// Children must not outlive the launcher; one still running then is killed and reaped.
std::unique_ptr<ChildProcessLauncher> makeChildProcessLauncher();

}  // namespace tessary::platform::linux_os
