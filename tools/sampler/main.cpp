// The sampler that stands in for the energy tool the daemon supervises. It takes exactly the
// daemon's nine arguments, samples every process from procfs at the given interval, and
// writes one property-list document per sample to standard output, each followed by a NUL
// byte, with nothing buffered. Signal 29 asks for a sample at once; signal 15 ends it by
// that signal, as an uncaught signal 15 would. Each process's figure is the power it adds
// above idle, in milliwatts, from the powercap package counters where the machine has them
// and else from a proxy on the same scale (energy_model.h).
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "energy_model.h"
#include "plist_writer.h"
#include "powercap_reader.h"
#include "proc_scanner.h"

namespace {

using namespace tessary::sampler;

constexpr std::array<std::string_view, 9> expectedArguments = {
    "--samplers", "tasks", "--show-process-energy", "-i", "60000", "-f", "plist", "-b", "0"};
constexpr int sampleNowSignal = 29;

std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

bool writeAll(const std::string& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

int usage() {
  std::string line = "usage: tessary-sampler";
  for (std::string_view argument : expectedArguments) line += " " + std::string(argument);
  std::fprintf(stderr, "%s\n", line.c_str());
  return 2;
}

[[noreturn]] void endBySignal(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  _exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != static_cast<int>(expectedArguments.size()) + 1) return usage();
  for (std::size_t i = 0; i < expectedArguments.size(); ++i) {
    if (argv[i + 1] != expectedArguments[i]) return usage();
  }
  std::uint64_t intervalMs = 0;
  const std::string_view interval = argv[5];  // after "-i"
  std::from_chars(interval.data(), interval.data() + interval.size(), intervalMs);
  const std::uint64_t intervalNs = intervalMs * 1'000'000u;

  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, sampleNowSignal);
  sigaddset(&watched, SIGTERM);
  sigprocmask(SIG_BLOCK, &watched, nullptr);

  ProcScanner scanner;
  PowercapReader powercap;
  EnergyModel model(powercap.available());
  scanner.scan();  // the baseline of the first interval
  (void)powercap.joulesSinceLastRead();
  std::uint64_t last = monotonicNanoseconds();
  std::string document;

  for (;;) {
    // Signals are looked at even when a sample is overdue, so 15 is never starved.
    const std::uint64_t now = monotonicNanoseconds();
    const std::uint64_t due = last + intervalNs;
    const std::uint64_t wait = due > now ? due - now : 0;
    const timespec timeout{static_cast<time_t>(wait / 1'000'000'000u), static_cast<long>(wait % 1'000'000'000u)};
    const int signal = sigtimedwait(&watched, nullptr, &timeout);
    if (signal == SIGTERM) endBySignal(SIGTERM);
    const bool sampleNow = signal == sampleNowSignal || (signal < 0 && errno == EAGAIN);
    if (!sampleNow) continue;

    std::vector<ProcessActivity> processes = scanner.scan();
    const std::optional<double> joules = powercap.joulesSinceLastRead();
    const std::uint64_t taken = monotonicNanoseconds();
    const std::uint64_t elapsed = taken - last;
    last = taken;
    document.clear();
    appendSampleDocument(document, {elapsed, static_cast<std::int64_t>(time(nullptr))},
                         model.interval(std::move(processes), elapsed, joules));
    document.push_back('\0');
    if (!writeAll(document)) return 1;
  }
}
