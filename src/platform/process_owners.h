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
  // Nothing when the process is gone or its owner cannot be read. Any thread, no lock.
  virtual std::optional<std::uint32_t> ownerOf(std::int32_t pid) = 0;
};

}  // namespace tessary::platform
