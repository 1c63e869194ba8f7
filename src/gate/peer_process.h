#pragma once
// The process on the other end of a connected Unix socket, pinned and checked once at
// admission: the kernel's peer credentials and pidfd, its /proc directory opened once and
// tied to the pidfd, same user namespace as ours, not traced, and its executable opened
// through /proc/<pid>/exe: a regular, root-owned file, not group- or other-writable, on a
// filesystem type we trust not to serve changing bytes. Holds its descriptors for the life of
// the connection so later messages can be checked against the same process and file.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "gate/refusal.h"
#include "gate/verdict_cache.h"

namespace tessary::gate {

struct PeerCheckSettings {
  // With a marker group, the executable must be setgid to it and the peer must hold it as its
  // effective or saved gid.
  std::optional<std::uint32_t> markerGroup;
};

class PeerProcess {
 public:
  static std::variant<std::unique_ptr<PeerProcess>, gate::Refusal> open(int socketFd,
                                                                            const PeerCheckSettings& settings);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  std::int32_t pid() const { return pid_; }
  // The effective uid at connect time, from SO_PEERCRED.
  std::uint32_t userID() const { return userID_; }
  // The executable that was opened through /proc/<pid>/exe; borrowed by the verifier.
  int executableFd() const { return executableFd_; }
  const gate::FileVersion& executableVersion() const { return executableVersion_; }

  // For each later message: the sender (kernel-attached pid) is this process, still alive,
  // and still running the same file. One system call.
  std::optional<gate::Refusal> checkMessage(std::int32_t senderPid) const;

 private:
  PeerProcess() = default;
  std::int32_t pid_ = 0;
  std::uint32_t userID_ = 0;
  int pidfd_ = -1;
  int procDirectoryFd_ = -1;
  int executableFd_ = -1;
  gate::FileVersion executableVersion_;
};

// Filesystem types whose files only their owner (here: root) can change, and whose reads
// return what is stored: ext2/3/4, xfs, btrfs, tmpfs, squashfs, erofs. Not FUSE, network
// filesystems or overlayfs, whose bytes another party may serve.
bool isAllowedFilesystem(std::int64_t filesystemType);

}  // namespace tessary::gate
