#pragma once
// The process on the other end of a connection, checked once at admission in a fixed order
// and pinned for the life of the connection: the kernel's peer credentials, the same user
// namespace as ours, not traced, and its executable a regular, root-owned file, not group-
// or other-writable, on a filesystem type we trust not to serve changing bytes. Later
// messages are checked against the same process and file.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "gate/refusal.h"
#include "platform/peer_inspector.h"

namespace tessary::gate {

struct PeerCheckSettings {
  // With a marker group, the executable must be setgid to it and the peer must hold it as its
  // effective or saved gid.
  std::optional<std::uint32_t> markerGroup;
};

class PeerProcess {
 public:
  // The peer checks, in order; the first that fails refuses and no later fact is asked for.
  static Result<std::unique_ptr<PeerProcess>, Refusal> open(platform::PeerInspector& inspector, int socket,
                                                            const PeerCheckSettings& settings);

  std::int32_t pid() const { return credentials_.pid; }
  // The effective uid at connect time, from SO_PEERCRED.
  std::uint32_t userID() const { return credentials_.userID; }
  const platform::FileVersion& executableVersion() const { return executable_.version; }
  // The bytes of the executable that was checked (for the signature verification).
  std::unique_ptr<platform::ByteSource> executableBytes() const { return process_->executableBytes(); }

  // For each later message: the sender (kernel-attached pid) is this process, still alive,
  // and still running the same file.
  std::optional<Refusal> checkMessage(std::int32_t senderPid) const;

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
