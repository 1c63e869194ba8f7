#pragma once
// The process on the other end of a connection, checked once at admission in a fixed order
// and pinned for the life of the connection: the kernel's peer credentials (with the client
// group, see PeerCheckSettings), the same user namespace as ours, not traced, in secure-
// execution mode, and its executable a regular, root-owned file, not group- or
// other-writable, on a filesystem type we trust not to serve changing bytes. Later messages
// are checked against the same process and file.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "gate/refusal.h"
#include "platform/peer_probe.h"

namespace tessary::gate {

struct PeerCheckSettings {
  // The secure configuration: the gid of the client group, which owns nothing and has no
  // members; the client is installed root-owned and setgid to it. A peer other than root
  // must then have connected with it as its effective gid (a socket connected before the exec
  // of the client carries the user's own gid), hold it still, run an executable setgid to
  // it, and be in secure-execution mode: exec'd with changed credentials (AT_SECURE: the
  // loader ignored LD_PRELOAD and the like) and not dumpable (its own user can neither trace
  // it nor open its memory). Unset only in the named development setting.
  std::optional<std::uint32_t> clientGroup;
};

class PeerProcess {
 public:
  // The peer checks, in order; the first that fails refuses and no later fact is asked for.
  static Result<std::unique_ptr<PeerProcess>, Refusal> open(platform::PeerProbe& probe, int socket,
                                                            const PeerCheckSettings& settings);

  std::int32_t pid() const { return credentials_.pid; }
  // The effective uid at connect time, from SO_PEERCRED.
  std::uint32_t userID() const { return credentials_.userID; }
  const platform::FileVersion& executableVersion() const { return executable_.version; }
  // The bytes of the executable that was checked (for the signature verification).
  std::unique_ptr<platform::ByteSource> executableBytes() const { return process_->executableBytes(); }

  // For each later message: the sender (kernel-attached pid) is this process, still alive,
  // and still running the same file.
  Result<void, Refusal> checkMessage(std::int32_t senderPid) const;

 private:
  PeerProcess(std::unique_ptr<platform::PinnedPeer> process, platform::ExecutableFacts executable)
      : process_(std::move(process)), credentials_(process_->connectCredentials()), executable_(executable) {}
  std::unique_ptr<platform::PinnedPeer> process_;
  platform::PeerCredentials credentials_;
  platform::ExecutableFacts executable_;
};

// Filesystem types whose files only their owner (here: root) can change, and whose reads
// return what is stored: ext2/3/4, xfs, btrfs, tmpfs, squashfs, erofs. Not FUSE, network
// filesystems or overlayfs, whose bytes another party may serve.
bool isAllowedFilesystem(std::int64_t filesystemType);

}  // namespace tessary::gate
