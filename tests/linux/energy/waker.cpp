// A process that wakes RATE times a second until it is killed: from its main thread
// ("main"), or from a worker thread while the main thread sleeps for good ("worker").
//   tessary-test-waker main|worker RATE
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

[[noreturn]] void wake(long rate) {
  const long period = 1'000'000'000L / rate;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    next.tv_nsec += period;
    if (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long rate = argc == 3 ? std::atol(argv[2]) : 0;
  if (rate <= 0 || (std::strcmp(argv[1], "main") != 0 && std::strcmp(argv[1], "worker") != 0)) {
    std::fprintf(stderr, "usage: tessary-test-waker main|worker RATE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "main") == 0) wake(rate);
  std::thread(wake, rate).detach();
  for (;;) pause();
}
