// A client for the gate tests: connects to the socket named by argv[1] and then acts out
// argv[2]. Built twice, unsigned and signed. It reads commands line by line on stdin and
// answers on stdout, so the test decides when each step happens.
//   hold           connect, say "ready", wait for end of input
//   exit           connect and exit at once
//   fork           connect, "ready"; on "go" a forked child writes one byte, "sent"
//   pass           connect, "ready"; on "go" send the socket over fd 3 with SCM_RIGHTS, "sent"
//   receive        (no connect) take a socket from fd 3, write one byte on it, "sent"
//   exec PATH      connect, "ready"; on "go" exec PATH with mode "write" on the same socket
//   write          (no connect) write one byte on fd 4, "sent", wait for end of input
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pass_descriptor.h"

namespace {

using namespace tessary;

int connectTo(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // no CLOEXEC: "exec" keeps it
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(2);
  }
  return fd;
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

std::string hear() {
  char line[256];
  if (!std::fgets(line, sizeof line, stdin)) return {};
  return std::string(line, std::strcspn(line, "\n"));
}

void waitForEnd() {
  while (!hear().empty()) {
  }
}

void writeByte(int fd) {
  const char byte = 'X';
  if (::write(fd, &byte, 1) != 1) std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  if (mode == "write") {
    writeByte(4);
    say("sent");
    waitForEnd();
    return 0;
  }
  if (mode == "receive") {
    const int fd = testing::receiveDescriptor(3);
    if (fd < 0) return 3;
    writeByte(fd);
    say("sent");
    waitForEnd();
    return 0;
  }

  const int fd = connectTo(argv[1]);
  if (mode == "exit") return 0;
  say("ready");
  if (mode == "hold") {
    waitForEnd();
    return 0;
  }
  if (hear() != "go") return 0;
  if (mode == "fork") {
    const pid_t child = ::fork();
    if (child == 0) {
      writeByte(fd);
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    say("sent");
  } else if (mode == "pass") {
    if (!testing::sendDescriptor(3, fd)) return 3;
    say("passed");
  } else if (mode == "exec" && argc > 3) {
    if (::dup2(fd, 4) < 0) return 3;
    ::execl(argv[3], argv[3], argv[1], "write", static_cast<char*>(nullptr));
    return 4;
  }
  waitForEnd();
  return 0;
}
