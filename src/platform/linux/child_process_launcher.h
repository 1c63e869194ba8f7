#pragma once
#include <memory>

#include "platform/supervised_child.h"

namespace tessary::platform::linux_os {

// Children forked by the launcher's own spawner thread and exec'd: standard input from and
// standard error to /dev/null, standard output to a pipe, every other descriptor closed,
// default signal dispositions and an empty signal mask, a fixed minimal environment, and
// SIGKILL as their parent-death signal, so that no child outlives the daemon, not even a
// daemon killed by SIGKILL. The pipe and a pidfd are watched
// by one Asio thread of the launcher, which runs the output and exit callbacks in turn;
// signals go through the pidfd, so they can never reach a process that reused the pid.
// Children must not outlive the launcher; one still running then is killed and reaped.
std::unique_ptr<ChildProcessLauncher> makeChildProcessLauncher();

}  // namespace tessary::platform::linux_os
