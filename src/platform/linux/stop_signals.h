#pragma once
// The signals that ask the daemon to stop: SIGTERM (a service manager's stop), SIGINT (an
// interrupt from a terminal) and SIGHUP (a hang-up). They are taken synchronously by one
// thread instead of by a handler, so that stopping may do anything a thread may do.

namespace tessary::platform::linux_os {

// Blocks the stop signals in the calling thread and resets their dispositions to the
// default (a shell starts background jobs with SIGINT ignored). Call it first thing in main:
// threads inherit the mask of the thread that starts them, so every later thread has the
// signals blocked too, and the kernel leaves them pending for awaitStopSignal.
void blockStopSignals();

// Waits until one of the stop signals arrives and returns its number. Needs
// blockStopSignals first, in every thread of the process.
int awaitStopSignal();

}  // namespace tessary::platform::linux_os
