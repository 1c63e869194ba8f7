#pragma once
// Who owns a process now: its effective user id, read at the moment of asking. For replies
// whose processes were seen by someone else (the sampler child reports only pids and names),
// so that who may see each one is decided from its owner when the reply is made.
#include <cstdint>
#include <optional>

namespace tessary::platform {

class ProcessOwners {
 public:
  virtual ~ProcessOwners() = default;
  // The owner of the process with this pid, if it started no later than `startedBy` (on the
  // uptime time line, in nanoseconds): a process started after it is another one than the
  // caller saw under that pid. Nothing when the process is gone, started later, or its owner
  // cannot be read. Any thread, no lock.
  virtual std::optional<std::uint32_t> ownerOf(std::int32_t pid, std::uint64_t startedBy) = 0;
};

}  // namespace tessary::platform
