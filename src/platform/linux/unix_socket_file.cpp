#include "platform/linux/unix_socket_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform::linux_os {
namespace {

std::string describe(int error) { return std::strerror(error); }

// Connections the kernel holds for us before accept. A new connection waits behind all of
// them, so under a flood of connect-and-close peers a long backlog is a long wait for every
// honest client; with a short one the kernel makes connect() wait instead (blocking sockets),
// and each freed place goes to one waiter in turn. The listener accepts in batches of 32.
constexpr int listenBacklog = 64;

bool fillAddress(const std::string& path, sockaddr_un& address) {
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Whether some process still accepts connections on the socket at `path`.
bool answers(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, address)) return false;
  const system::UniqueFd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe && connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

struct SplitPath {
  std::string directory;
  std::string name;
};

std::optional<SplitPath> split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return std::nullopt;
  return SplitPath{slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Result<ListeningSocket> createListeningSocket(const std::string& path) {
  sockaddr_un address{};
  if (!fillAddress(path, address) || path.front() != '/') {
    return Failure{"socket path " + path + " is not an absolute path that fits a Unix socket address"};
  }
  const std::optional<SplitPath> parts = split(path);
  if (!parts) return Failure{"socket path " + path + " has no file name"};

  struct stat directory {};
  if (lstat(parts->directory.c_str(), &directory) != 0) {
    return Failure{"cannot use socket directory " + parts->directory + ": " + describe(errno)};
  }
  if (!S_ISDIR(directory.st_mode) || directory.st_uid != geteuid() || (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Failure{"socket directory " + parts->directory + " must be a directory owned by uid " +
                   std::to_string(geteuid()) + " and writable by its owner only"};
  }

  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return Failure{path + " exists and is not a socket; refusing to replace it"};
    }
    if (answers(path)) return Failure{path + " is in use by a running service"};
    // A stale socket: the rename below replaces it.
  } else if (errno != ENOENT) {
    return Failure{"cannot inspect " + path + ": " + describe(errno)};
  }

  // Bind inside a private directory so that nobody can connect before the mode is final.
  std::string scratchTemplate = parts->directory + (parts->directory == "/" ? "" : "/") + "." + parts->name + ".XXXXXX";
  std::vector<char> scratch(scratchTemplate.begin(), scratchTemplate.end());
  scratch.push_back('\0');
  if (mkdtemp(scratch.data()) == nullptr) {
    return Failure{"cannot make a scratch directory beside " + path + ": " + describe(errno)};
  }
  const std::string scratchDirectory(scratch.data());
  const std::string scratchSocket = scratchDirectory + "/socket";
  auto cleanScratch = [&] {
    unlink(scratchSocket.c_str());
    rmdir(scratchDirectory.c_str());
  };

  sockaddr_un scratchAddress{};
  if (!fillAddress(scratchSocket, scratchAddress)) {
    cleanScratch();
    return Failure{"socket path " + path + " is too long for its scratch name"};
  }
  system::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) {
    const int error = errno;
    cleanScratch();
    return Failure{"cannot create a socket: " + describe(error)};
  }
  auto fail = [&](const std::string& what) {
    const int error = errno;
    cleanScratch();
    return Failure{what + ": " + describe(error)};
  };
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&scratchAddress), sizeof scratchAddress) != 0)
    return fail("cannot bind " + path);
  if (chmod(scratchSocket.c_str(), 0666) != 0) return fail("cannot set the mode of " + path);
  struct stat bound {};
  if (lstat(scratchSocket.c_str(), &bound) != 0) return fail("cannot inspect the socket bound for " + path);
  // Credentials on every message: accepted sockets inherit the flag from the listener.
  const int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return fail("cannot enable SO_PASSCRED");
  if (listen(fd.get(), listenBacklog) != 0) return fail("cannot listen on " + path);
  if (rename(scratchSocket.c_str(), path.c_str()) != 0) return fail("cannot publish " + path);
  rmdir(scratchDirectory.c_str());
  return ListeningSocket{std::move(fd), PublishedSocket{path, static_cast<std::uint64_t>(bound.st_dev),
                                                        static_cast<std::uint64_t>(bound.st_ino)}};
}

bool unpublish(const PublishedSocket& published) {
  struct stat current {};
  if (published.path.empty() || lstat(published.path.c_str(), &current) != 0) return false;
  if (!S_ISSOCK(current.st_mode) || static_cast<std::uint64_t>(current.st_dev) != published.device ||
      static_cast<std::uint64_t>(current.st_ino) != published.inode) {
    return false;
  }
  return unlink(published.path.c_str()) == 0;
}

}  // namespace tessary::platform::linux_os
