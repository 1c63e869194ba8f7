#include "gate/peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::gate {
namespace {

using gate::Refusal;

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Signal 0 checks existence only. EPERM also means the process exists: the service runs without
// CAP_KILL, so a peer of another user may not be signalled even with 0.
bool alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM; }

gate::FileVersion versionOf(const struct stat& status) {
  gate::FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = static_cast<std::uint64_t>(status.st_size);
  version.mtimeSeconds = status.st_mtim.tv_sec;
  version.mtimeNanoseconds = status.st_mtim.tv_nsec;
  version.ctimeSeconds = status.st_ctim.tv_sec;
  version.ctimeNanoseconds = status.st_ctim.tv_nsec;
  return version;
}

struct ProcessStatus {
  std::int64_t tracerPid = -1;
  std::uint32_t effectiveGid = 0, savedGid = 0;
  bool gidsRead = false;
};

// The numbers after "Key:" on the line of /proc/<pid>/status that starts with it.
std::vector<std::int64_t> numbersAfter(std::string_view text, std::string_view key) {
  std::vector<std::int64_t> numbers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.substr(0, key.size()) != key) continue;
    const char* cursor = line.data() + key.size();
    const char* last = line.data() + line.size();
    while (cursor < last) {
      while (cursor < last && (*cursor == ' ' || *cursor == '\t')) ++cursor;
      if (cursor == last) break;
      std::int64_t value = 0;
      auto [next, error] = std::from_chars(cursor, last, value);
      if (error != std::errc()) return {};
      numbers.push_back(value);
      cursor = next;
    }
    break;
  }
  return numbers;
}

std::optional<ProcessStatus> readStatus(int procDirectoryFd) {
  Descriptor fd(::openat(procDirectoryFd, "status", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  ProcessStatus status;
  auto tracer = numbersAfter(text, "TracerPid:");
  if (tracer.size() != 1) return std::nullopt;
  status.tracerPid = tracer[0];
  auto gids = numbersAfter(text, "Gid:");
  if (gids.size() == 4) {
    status.effectiveGid = static_cast<std::uint32_t>(gids[1]);
    status.savedGid = static_cast<std::uint32_t>(gids[2]);
    status.gidsRead = true;
  }
  return status;
}

std::optional<gate::FileVersion> ownUserNamespace() {
  struct stat status {};
  if (::stat("/proc/self/ns/user", &status) != 0) return std::nullopt;
  return versionOf(status);
}

}  // namespace

bool isAllowedFilesystem(std::int64_t type) {
  switch (static_cast<std::uint32_t>(type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x73717368:  // squashfs
    case 0xE0F5E1E2:  // erofs
      return true;
    default:
      return false;
  }
}

std::variant<std::unique_ptr<PeerProcess>, Refusal> PeerProcess::open(int socketFd,
                                                                      const PeerCheckSettings& settings) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials || credentials.pid <= 0)
    return Refusal::noPeerCredentials;
  int rawPidfd = -1;
  length = sizeof rawPidfd;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &length) != 0)
    return errno == ESRCH ? Refusal::peerExited : Refusal::noPeerPidfd;
  Descriptor pidfd(rawPidfd);

  // Opened first, then tied to the pidfd: while the pidfd's process has not been reaped its
  // pid cannot name another process, so a live pidfd after the open means this directory is
  // that process. Every later read goes through the directory and fails once it is gone.
  const std::string path = "/proc/" + std::to_string(credentials.pid);
  Descriptor procDirectory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (procDirectory.get() < 0 || !alive(pidfd.get())) return Refusal::peerExited;

  static const auto ours = ownUserNamespace();
  struct stat status {};
  if (!ours || ::fstatat(procDirectory.get(), "ns/user", &status, 0) != 0) return Refusal::peerExited;
  if (versionOf(status).device != ours->device || versionOf(status).inode != ours->inode)
    return Refusal::foreignUserNamespace;

  auto processStatus = readStatus(procDirectory.get());
  if (!processStatus) return Refusal::peerExited;
  if (processStatus->tracerPid != 0) return Refusal::traced;

  Descriptor executable(::openat(procDirectory.get(), "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (executable.get() < 0) return alive(pidfd.get()) ? Refusal::executableUnopenable : Refusal::peerExited;
  if (::fstat(executable.get(), &status) != 0) return Refusal::executableUnopenable;
  if (!S_ISREG(status.st_mode)) return Refusal::executableNotRegular;
  if (status.st_uid != 0) return Refusal::executableNotRootOwned;
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return Refusal::executableWritable;
  struct statfs filesystem {};
  if (::fstatfs(executable.get(), &filesystem) != 0 || !isAllowedFilesystem(filesystem.f_type))
    return Refusal::filesystemNotAllowed;
  if (settings.markerGroup) {
    const auto group = *settings.markerGroup;
    const bool fileMarked = (status.st_mode & S_ISGID) && status.st_gid == group;
    const bool processMarked =
        processStatus->gidsRead && (processStatus->effectiveGid == group || processStatus->savedGid == group);
    if (!fileMarked || !processMarked) return Refusal::markerGroupMissing;
  }

  std::unique_ptr<PeerProcess> peer(new PeerProcess());
  peer->pid_ = credentials.pid;
  peer->userID_ = credentials.uid;
  peer->executableVersion_ = versionOf(status);
  peer->pidfd_ = pidfd.release();
  peer->procDirectoryFd_ = procDirectory.release();
  peer->executableFd_ = executable.release();
  return peer;
}

PeerProcess::~PeerProcess() {
  for (int fd : {pidfd_, procDirectoryFd_, executableFd_})
    if (fd >= 0) ::close(fd);
}

std::optional<Refusal> PeerProcess::checkMessage(std::int32_t senderPid) const {
  if (senderPid != pid_) return Refusal::foreignSender;
  struct stat status {};
  if (::fstatat(procDirectoryFd_, "exe", &status, 0) != 0) return Refusal::peerExited;
  if (!(versionOf(status) == executableVersion_)) return Refusal::executableChanged;
  return std::nullopt;
}

}  // namespace tessary::gate
