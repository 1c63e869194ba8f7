#include "gate_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace tessary::testing {

ScratchDirectory::ScratchDirectory() {
  char pattern[] = "/tmp/tessary-gate-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ListeningSocket::ListeningSocket(const std::string& path) : path_(path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int on = 1;
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("listen");
  ::chmod(path.c_str(), 0666);
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

int ListeningSocket::accept(int timeoutMs) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) != 1) return -1;
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  return fd;
}

ClientProcess::ClientProcess(const std::vector<std::string>& arguments, const SpawnOptions& options) {
  std::vector<std::string> argv;
  if (options.asNobody)
    argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobodyUid),
            "--regid=" + std::to_string(options.group.value_or(nobodyUid)), "--clear-groups"};
  argv.insert(argv.end(), options.prefix.begin(), options.prefix.end());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  for (auto& argument : argv) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
  const int failed = ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  output_ = out[0];
  if (failed != 0) throw std::runtime_error("posix_spawn " + argv[0]);
}

ClientProcess::~ClientProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    finish();
  }
  if (output_ >= 0) ::close(output_);
}

std::string ClientProcess::readLine(int timeoutMs) {
  for (;;) {
    if (auto end = buffered_.find('\n'); end != std::string::npos) {
      auto line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    pollfd ready{output_, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1) return {};
    char chunk[256];
    const ssize_t got = ::read(output_, chunk, sizeof chunk);
    if (got <= 0) return {};
    buffered_.append(chunk, static_cast<std::size_t>(got));
  }
}

void ClientProcess::say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("say");
}

int ClientProcess::finish() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (reaped_) return -1;
  int status = 0;
  reaped_ = true;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Received receiveWithCredentials(int fd, int timeoutMs) {
  Received received;
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, timeoutMs) != 1) return received;
  char data[256];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) * 4];
  iovec io{data, sizeof data};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT);
  if (got <= 0) return received;
  received.bytes = static_cast<std::size_t>(got);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS) {
      ucred credentials;
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      received.senderPids.push_back(credentials.pid);
    }
  }
  return received;
}

void copyFile(const std::string& from, const std::string& to, unsigned mode) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
}

}  // namespace tessary::testing
