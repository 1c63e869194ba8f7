#include "gate/peer_process.h"

namespace tessary::gate {
namespace {

using platform::PeerFault;

constexpr std::uint32_t groupWritable = 0020, otherWritable = 0002, setGroupID = 02000;

Refusal refusalFor(PeerFault fault) {
  switch (fault) {
    case PeerFault::noCredentials: return Refusal::noPeerCredentials;
    case PeerFault::noPidfd: return Refusal::noPeerPidfd;
    case PeerFault::exited: return Refusal::peerExited;
    case PeerFault::unopenable: return Refusal::executableUnopenable;
  }
  return Refusal::peerExited;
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
    default: return false;
  }
}

Result<std::unique_ptr<PeerProcess>, Refusal> PeerProcess::open(platform::PeerProbe& probe, int socket,
                                                                const PeerCheckSettings& settings) {
  auto pinned = probe.pin(socket);
  if (!pinned) return refusalFor(pinned.error());
  std::unique_ptr<platform::PinnedPeer> process = std::move(pinned).value();
  // Root can trace, read and write any process anyway; for everyone else the client group.
  const bool secure = settings.clientGroup && process->connectCredentials().userID != 0;
  const std::uint32_t group = settings.clientGroup.value_or(0);
  if (secure && process->connectCredentials().groupID != group) return Refusal::connectedOutsideClientGroup;

  auto sameNamespace = process->sharesOurUserNamespace();
  if (!sameNamespace) return refusalFor(sameNamespace.error());
  if (!sameNamespace.value()) return Refusal::foreignUserNamespace;

  auto status = process->status();
  if (!status) return refusalFor(status.error());
  if (status.value().tracerPid != 0) return Refusal::traced;
  if (secure && status.value().gids[1] != group) return Refusal::clientGroupMissing;

  if (secure) {
    auto execution = process->execution();
    if (!execution) return refusalFor(execution.error());
    if (!execution.value().secureExecution || execution.value().entryOwnerID != 0) return Refusal::notSecureExecution;
  }

  auto opened = process->openExecutable();
  if (!opened) return refusalFor(opened.error());
  const platform::ExecutableFacts executable = opened.value();
  if (!executable.regular) return Refusal::executableNotRegular;
  if (executable.ownerID != 0) return Refusal::executableNotRootOwned;
  if (executable.mode & (groupWritable | otherWritable)) return Refusal::executableWritable;
  if (!isAllowedFilesystem(executable.filesystemType)) return Refusal::filesystemNotAllowed;
  if (secure && (!(executable.mode & setGroupID) || executable.groupID != group)) return Refusal::clientGroupMissing;
  return std::unique_ptr<PeerProcess>(new PeerProcess(std::move(process), executable));
}

Result<void, Refusal> PeerProcess::checkMessage(std::int32_t senderPid) const {
  if (senderPid != pid()) return Refusal::foreignSender;
  auto running = process_->runningExecutable();
  if (!running) return Refusal::peerExited;
  if (!(running.value() == executable_.version)) return Refusal::executableChanged;
  return {};
}

}  // namespace tessary::gate
