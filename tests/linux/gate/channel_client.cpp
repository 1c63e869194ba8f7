// A client for the gate-in-the-channel tests, built signed and unsigned. argv[1] is the
// socket, argv[2] the mode; it prints what it got and reads commands on stdin.
//   library            the client library: version, then collect "counters"
//   exit               connect, send a call without a handshake, exit at once
//   silent             connect, "ready", take the challenge, never answer it
//   queue-exec PATH    connect, send a call before any challenge, exec PATH answer-fd
//   answer-fd          (fd 4) answer the challenge, make a call
//   handshake-exec PATH  connect, handshake, a call, then exec PATH call-fd
//   handshake-fork     connect, handshake, a call, then a forked child makes a call
//   handshake-pass     connect, handshake, a call, then pass the socket over fd 3
//   call-fd            (fd 4) make a call on an already open connection
//   receive-call       (fd 3) take a socket passed with SCM_RIGHTS and make a call on it
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "client/helper_client.h"
#include "pass_descriptor.h"
#include "protocol/wire_format.h"

namespace {

using namespace tessary;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int connectTo(const char* path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    say("cannot connect");
    std::exit(2);
  }
  return fd;
}

bool sendAll(int fd, const Bytes& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One whole frame's payload, or nothing when the connection closes or 3 s pass.
std::optional<Bytes> readFrame(int fd) {
  Bytes buffer;
  for (;;) {
    auto scan = protocol::scanFrame(buffer, protocol::maxReplyPayload);
    if (scan.status == protocol::FrameStatus::complete)
      return Bytes(buffer.begin() + protocol::lengthPrefix, buffer.begin() + protocol::lengthPrefix + scan.payloadSize);
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 3000) != 1) return std::nullopt;
    std::uint8_t byte;
    if (::read(fd, &byte, 1) != 1) return std::nullopt;
    buffer.push_back(byte);
  }
}

bool handshake(int fd) {
  auto frame = readFrame(fd);
  if (!frame) return false;
  auto reply = protocol::decodeReply(*frame);
  auto* challenge = reply ? std::get_if<protocol::Challenge>(&reply->body) : nullptr;
  return challenge && sendAll(fd, protocol::encodeChallengeEcho(challenge->challenge));
}

// Makes a version call and says what came back.
bool versionCall(int fd, const std::string& who = "") {
  if (!sendAll(fd, protocol::encodeVersionCall(1))) {
    say(who + "closed");
    return false;
  }
  auto frame = readFrame(fd);
  auto reply = frame ? protocol::decodeReply(*frame) : std::nullopt;
  auto* result = reply ? std::get_if<protocol::IntegerResult>(&reply->body) : nullptr;
  say(who + (result ? "version " + std::to_string(result->value) : std::string("closed")));
  return result != nullptr;
}

void waitForEnd() {
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
  }
}

int library(const char* path) {
  auto connected = client::HelperClient::connect(path, std::chrono::seconds(3));
  if (!connected.ok()) {
    say(std::string("error ") + std::string(client::describe(connected.error())));
    return 1;
  }
  auto version = connected.value()->version();
  say(version.ok() ? "version " + std::to_string(version.value())
                   : "error " + std::string(client::describe(version.error())));
  auto counters = connected.value()->collect("counters");
  say(counters.ok() ? "counters " + std::to_string(counters.value().size()) + " bytes"
                    : "error " + std::string(client::describe(counters.error())));
  return version.ok() && counters.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  const char* next = argc > 3 ? argv[3] : "";
  if (mode == "library") return library(argv[1]);
  if (mode == "answer-fd") {
    say("answering");
    if (!handshake(4)) {
      say("no challenge");
      return 1;
    }
    return versionCall(4) ? 0 : 1;
  }
  if (mode == "call-fd") return versionCall(4) ? 0 : 1;
  if (mode == "receive-call") {
    const int fd = testing::receiveDescriptor(3);
    return fd >= 0 && versionCall(fd, "receiver ") ? 0 : 1;
  }

  const int fd = connectTo(argv[1]);
  if (mode == "exit") return sendAll(fd, protocol::encodeVersionCall(1)) ? 0 : 1;
  if (mode == "silent") {
    // Takes the challenge, never echoes it, and waits for the daemon to give up.
    say("ready");
    say(readFrame(fd) ? "challenged" : "not challenged");
    char byte;
    pollfd ready{fd, POLLIN, 0};
    say(::poll(&ready, 1, 10000) == 1 && ::read(fd, &byte, 1) == 0 ? "closed" : "still open");
    return 0;
  }
  if (mode == "queue-exec") {
    if (!sendAll(fd, protocol::encodeVersionCall(9)) || ::dup2(fd, 4) < 0) return 3;
    ::execl(next, next, argv[1], "answer-fd", static_cast<char*>(nullptr));
    return 4;
  }
  if (!handshake(fd) || !versionCall(fd)) return 1;
  if (mode == "handshake-exec") {
    if (::dup2(fd, 4) < 0) return 3;
    ::execl(next, next, argv[1], "call-fd", static_cast<char*>(nullptr));
    return 4;
  }
  if (mode == "handshake-fork") {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(versionCall(fd, "child ") ? 0 : 1);
    ::waitpid(child, nullptr, 0);
  } else if (mode == "handshake-pass") {
    say(testing::sendDescriptor(3, fd) ? "passed" : "not passed");
  }
  waitForEnd();
  return 0;
}
