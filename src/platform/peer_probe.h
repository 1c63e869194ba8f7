#pragma once
// The peer-probe seam of the connection gate: pin the process on the other end of a
// connected socket and report facts about it, each read fresh when asked. The gate decides
// what the facts mean and in which order they are asked; the platform only reports them.
// On Linux: SO_PEERCRED and SO_PEERPIDFD, the peer's /proc directory opened once and tied to
// the pidfd, its executable opened through that directory (never by a path the peer names).
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "platform/byte_source.h"
#include "platform/connection_gate.h"

namespace tessary::platform {

// What identifies one version of one file: a file rewritten in place changes its mtime and
// ctime, a file renamed into place has another inode.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeSeconds = 0, mtimeNanoseconds = 0;
  std::int64_t ctimeSeconds = 0, ctimeNanoseconds = 0;
  bool operator==(const FileVersion&) const = default;
};

// Why a fact could not be read.
enum class PeerFault {
  noCredentials,  // the socket has no peer credentials (or no pid)
  noPidfd,        // the kernel cannot pin the peer
  exited,         // the process is gone (or its entry could not be read while it lived)
  unopenable,     // the process lives but its executable cannot be opened
};

// The lines of the process's status the gate uses.
struct ProcessStatus {
  std::int64_t tracerPid = 0;
  // Real, effective, saved and filesystem gid.
  std::array<std::uint32_t, 4> gids{};
};

// How the process was started, from the kernel's record of its exec.
struct ExecutionFacts {
  // AT_SECURE in the auxiliary vector: the exec changed credentials (setuid/setgid), so the
  // loader ignored LD_PRELOAD and friends. Fixed at exec.
  bool secureExecution = false;
  // The owner of a file under the process's entry (status): root while the process is not
  // dumpable, its euid otherwise. Dumpability can only be turned back on by the process.
  std::uint32_t entryOwnerID = 0;
};

// The executable as opened: the stat and filesystem facts of the descriptor.
struct ExecutableFacts {
  bool regular = false;
  std::uint32_t ownerID = 0;
  std::uint32_t groupID = 0;
  std::uint32_t mode = 0;  // permission bits with setuid, setgid and sticky
  std::int64_t filesystemType = 0;
  FileVersion version;
};

// One pinned peer. The descriptors it holds (pidfd, process entry, executable) stay open for
// the life of the object, so later questions are about the same process and the same file.
class PinnedPeer {
 public:
  virtual ~PinnedPeer() = default;
  // The kernel's record of the peer when it connected (SO_PEERCRED).
  virtual PeerCredentials connectCredentials() const = 0;
  // The pinned process has not exited.
  virtual bool alive() const = 0;
  virtual Result<bool, PeerFault> sharesOurUserNamespace() const = 0;
  virtual Result<ProcessStatus, PeerFault> status() const = 0;
  virtual Result<ExecutionFacts, PeerFault> execution() const = 0;
  // Opens the running executable once and keeps it; later calls report the same file.
  virtual Result<ExecutableFacts, PeerFault> openExecutable() = 0;
  // The bytes of the file openExecutable opened (empty before it).
  virtual std::unique_ptr<ByteSource> executableBytes() const = 0;
  // The version of the file the process runs now (one system call; per message).
  virtual Result<FileVersion, PeerFault> runningExecutable() const = 0;
};

class PeerProbe {
 public:
  virtual ~PeerProbe() = default;
  // Pins the peer of a connected socket. The socket is only queried, never read or written.
  virtual Result<std::unique_ptr<PinnedPeer>, PeerFault> pin(int socket) = 0;
  // Fills `into` with bytes from the kernel's random source; false when it cannot.
  virtual bool randomBytes(std::span<std::uint8_t> into) = 0;
};

}  // namespace tessary::platform
