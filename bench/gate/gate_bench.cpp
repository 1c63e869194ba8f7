// The cost of admitting one connection through the gate, against a bare accept-and-close
// measured in the same run: with a warm verdict cache, and cold (a first verification of the
// signed connector, whose size is printed). Run build/bench/gate/tessary-gate-bench [N].
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gate/code_signing_gate.h"
#include "platform/linux/procfs_peer_probe.h"

extern char** environ;

namespace {

using namespace tessary::gate;
using Clock = std::chrono::steady_clock;

const std::string requirement = std::string("identifier \"") + CLIENT_IDENTIFIER +
                                "\" and anchor apple generic and certificate leaf[subject.OU] = \"K3XV8R1TQ9\"";

// Microseconds per connection for `count` connections of one connector process, each
// handled by `handle` on the accepted socket before it is closed.
double perConnection(int listener, const std::string& path, long count, const std::function<void(int)>& handle) {
  std::string connector = GATE_CONNECTOR, number = std::to_string(count);
  char* argv[] = {connector.data(), const_cast<char*>(path.c_str()), number.data(), nullptr};
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) std::exit(1);
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::exit(1);
    handle(fd);
    ::close(fd);
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  int status;
  ::waitpid(pid, &status, 0);
  return elapsed / static_cast<double>(count);
}

void expectAdmitted(CodeSigningGate& gate, int fd) {
  if (!gate.admit(fd, requirement)) {
    std::fprintf(stderr, "the signed connector was refused\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 2000;
  char directory[] = "/tmp/tessary-gate-bench-XXXXXX";
  if (!::mkdtemp(directory)) return 1;
  const std::string path = std::string(directory) + "/gate.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 128) != 0)
    return 1;

  auto warmGate = tessary::gate::CodeSigningGate::make(tessary::gate::buildGateSettings(),
                                                       tessary::platform::linux_os::makeProcfsPeerProbe());
  if (!warmGate) return 1;
  perConnection(listener, path, 1, [&](int fd) { expectAdmitted(*warmGate, fd); });  // warms the cache

  const double bare = perConnection(listener, path, count, [](int) {});
  const double warm = perConnection(listener, path, count, [&](int fd) { expectAdmitted(*warmGate, fd); });
  const long coldCount = std::max(1L, count / 10);
  // The same gate, but the connector's mtime moves before each connection: a new file
  // version, so every admission verifies the file again (the touch is inside the figure).
  const double cold = perConnection(listener, path, coldCount, [&](int fd) {
    if (::utimensat(AT_FDCWD, GATE_CONNECTOR, nullptr, 0) != 0) std::exit(1);
    expectAdmitted(*warmGate, fd);
  });
  struct stat status {};
  ::stat(GATE_CONNECTOR, &status);

  std::printf("connect, accept and close (baseline): %8.1f us   1.00x\n", bare);
  std::printf("admission, warm verdict cache:       %8.1f us  %5.2fx  (+%.1f us)\n", warm, warm / bare, warm - bare);
  std::printf("admission, cold (verifies %lld bytes): %7.1f us  %5.2fx  (+%.1f us)\n",
              static_cast<long long>(status.st_size), cold, cold / bare, cold - bare);
  std::printf("gate warm admission: +%.1f us over bare (%.2fx); target: a few system calls (tens of us) more\n",
              warm - bare, warm / bare);
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(directory);
  return 0;
}
