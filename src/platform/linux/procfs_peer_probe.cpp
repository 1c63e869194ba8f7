#include "platform/linux/procfs_peer_probe.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/linux/signature_file.h"
#include "system/procfs_read.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

using platform::FileVersion;
using platform::PeerFault;

FileVersion versionOf(const struct stat& status) {
  FileVersion version;
  version.device = status.st_dev;
  version.inode = status.st_ino;
  version.size = static_cast<std::uint64_t>(status.st_size);
  version.mtimeSeconds = status.st_mtim.tv_sec;
  version.mtimeNanoseconds = status.st_mtim.tv_nsec;
  version.ctimeSeconds = status.st_ctim.tv_sec;
  version.ctimeNanoseconds = status.st_ctim.tv_nsec;
  return version;
}

const std::optional<FileVersion>& ownUserNamespace() {
  static const std::optional<FileVersion> ours = []() -> std::optional<FileVersion> {
    struct stat status {};
    if (::stat("/proc/self/ns/user", &status) != 0) return std::nullopt;
    return versionOf(status);
  }();
  return ours;
}

class ProcfsPinnedPeer final : public platform::PinnedPeer {
 public:
  ProcfsPinnedPeer(PeerCredentials credentials, system::UniqueFd pidfd, system::ProcessDirectory directory)
      : credentials_(credentials), pidfd_(std::move(pidfd)), directory_(std::move(directory)) {}

  PeerCredentials connectCredentials() const override { return credentials_; }

  // Signal 0 checks existence only. EPERM also means the process exists: the service runs
  // without CAP_KILL, so a peer of another user may not be signalled even with 0.
  bool alive() const override {
    return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), 0, nullptr, 0) == 0 || errno == EPERM;
  }

  Result<bool, PeerFault> sharesOurUserNamespace() const override {
    struct stat status {};
    const auto& ours = ownUserNamespace();
    if (!ours || ::fstatat(directory_.fd(), "ns/user", &status, 0) != 0) return PeerFault::exited;
    const auto theirs = versionOf(status);
    return theirs.device == ours->device && theirs.inode == ours->inode;
  }

  Result<ProcessStatus, PeerFault> status() const override {
    const Result<system::StatusFields, system::ReadError> fields = directory_.status();
    if (!fields || !fields.value().tracerPid || !fields.value().gids) return PeerFault::exited;
    ProcessStatus status;
    status.tracerPid = *fields.value().tracerPid;
    status.gids = *fields.value().gids;
    return status;
  }

  Result<ExecutionFacts, PeerFault> execution() const override {
    ExecutionFacts facts;
    struct stat entry {};
    // A file under the directory, not the directory itself: procfs shows 0555 directories
    // with the euid even for a process that is not dumpable.
    if (::fstatat(directory_.fd(), "status", &entry, 0) != 0) return PeerFault::exited;
    facts.entryOwnerID = entry.st_uid;
    // Root reads any process's auxv; the vector is pairs of native words ending at AT_NULL.
    const Result<std::string, system::ReadError> auxv = directory_.read("auxv");
    if (!auxv) return PeerFault::exited;
    for (std::size_t at = 0; at + sizeof(Elf64_auxv_t) <= auxv.value().size(); at += sizeof(Elf64_auxv_t)) {
      Elf64_auxv_t pair{};
      std::memcpy(&pair, auxv.value().data() + at, sizeof pair);
      if (pair.a_type == AT_NULL) break;
      if (pair.a_type == AT_SECURE) facts.secureExecution = pair.a_un.a_val != 0;
    }
    return facts;
  }

  Result<ExecutableFacts, PeerFault> openExecutable() override {
    if (!executable_) {
      system::UniqueFd opened(::openat(directory_.fd(), "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY));
      if (!opened) return alive() ? PeerFault::unopenable : PeerFault::exited;
      struct stat status {};
      struct statfs filesystem {};
      if (::fstat(opened.get(), &status) != 0 || ::fstatfs(opened.get(), &filesystem) != 0)
        return PeerFault::unopenable;
      facts_.regular = S_ISREG(status.st_mode);
      facts_.ownerID = status.st_uid;
      facts_.groupID = status.st_gid;
      facts_.mode = status.st_mode & 07777;
      facts_.filesystemType = static_cast<std::int64_t>(filesystem.f_type);
      facts_.version = versionOf(status);
      executable_ = std::move(opened);
    }
    return facts_;
  }

  std::unique_ptr<ByteSource> executableBytes() const override {
    return std::make_unique<DescriptorByteSource>(executable_.get(), executable_ ? facts_.version.size : 0);
  }

  Result<FileVersion, PeerFault> runningExecutable() const override {
    struct stat status {};
    if (::fstatat(directory_.fd(), "exe", &status, 0) != 0) return PeerFault::exited;
    return versionOf(status);
  }

 private:
  const PeerCredentials credentials_;
  const system::UniqueFd pidfd_;
  const system::ProcessDirectory directory_;
  system::UniqueFd executable_;
  ExecutableFacts facts_;
};

class ProcfsPeerProbe final : public platform::PeerProbe {
 public:
  Result<std::unique_ptr<PinnedPeer>, PeerFault> pin(int socket) override {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials ||
        credentials.pid <= 0)
      return PeerFault::noCredentials;
    int rawPidfd = -1;
    length = sizeof rawPidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &length) != 0)
      return errno == ESRCH ? PeerFault::exited : PeerFault::noPidfd;
    system::UniqueFd pidfd(rawPidfd);

    // Opened first, then tied to the pidfd: while the pidfd's process has not been reaped its
    // pid cannot name another process, so a live pidfd after the open means this directory
    // is that process. Every later read goes through the directory and fails once it is gone.
    Result<system::ProcessDirectory, system::ReadError> directory = system::ProcessDirectory::open(credentials.pid);
    if (!directory) return PeerFault::exited;
    auto peer = std::make_unique<ProcfsPinnedPeer>(PeerCredentials{credentials.pid, credentials.uid, credentials.gid},
                                                   std::move(pidfd), std::move(directory).value());
    if (!peer->alive()) return PeerFault::exited;
    return std::unique_ptr<PinnedPeer>(std::move(peer));
  }

  bool randomBytes(std::span<std::uint8_t> into) override {
    std::size_t filled = 0;
    while (filled < into.size()) {
      const ssize_t got = ::getrandom(into.data() + filled, into.size() - filled, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      filled += static_cast<std::size_t>(got);
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<platform::PeerProbe> makeProcfsPeerProbe() { return std::make_unique<ProcfsPeerProbe>(); }

}  // namespace tessary::platform::linux_os
