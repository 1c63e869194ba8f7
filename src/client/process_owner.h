#pragma once
// The owner of each process instance of a counters reply. The snapshot's format carries no
// owner and has no room for one (its readers refuse any other version and any byte past the
// last record), so the owner is looked up here: the effective uid of /proc/<pid>, from the
// same open directory whose `stat` shows the record's start, so that a pid reused since the
// sample never gives the new process's owner.
#include <cstdint>
#include <optional>
#include <string>

#include "system/procfs_read.h"

namespace tessary::client {

class InstanceOwners {
 public:
  explicit InstanceOwners(const std::string& procRoot = "/proc") : root_(procRoot) {}

  // The effective uid now of the process with this pid and start (nanoseconds, as in the
  // snapshot); nothing once that instance has ended, when procfs hides it, or when the
  // caller sees another pid namespace than the daemon's (the starts then differ).
  std::optional<std::uint32_t> ownerOf(std::int32_t pid, std::uint64_t start) const;

 private:
  system::ProcfsRoot root_;
};

}  // namespace tessary::client
