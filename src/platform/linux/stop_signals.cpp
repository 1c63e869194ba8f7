#include "platform/linux/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <initializer_list>

namespace tessary::platform::linux_os {
namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockStopSignals() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A blocked signal whose disposition is "ignore" would still be queued on Linux, but an
  // inherited SIG_IGN would also pass on to children: make it the default explicitly.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
  }
}

int awaitStopSignal() {
  const sigset_t set = stopSignals();
  for (;;) {
    siginfo_t info{};
    const int signal = sigwaitinfo(&set, &info);
    if (signal > 0) return signal;
    if (errno != EINTR) return SIGTERM;  // cannot wait any more: treat it as a stop
  }
}

}  // namespace tessary::platform::linux_os
