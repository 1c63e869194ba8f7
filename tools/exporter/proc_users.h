#pragma once
// The user label of a process: the name of its effective user (as the service's visibility
// rule uses it), from /proc/<pid>/status and the passwd database. The counter snapshot does
// not carry the owner, so the exporter looks it up once per process instance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exporter/process_groups.h"
#include "protocol/counter_snapshot.h"

namespace tessary::exporter {

class ProcUsers {
 public:
  // The user is the account name, else the uid in decimal (an account without a passwd
  // entry), else "" (the process ended before it could be looked up, or procfs hides it).
  InstanceIdentity identityOf(const protocol::ProcessCounters& process);

 private:
  std::string nameOf(std::uint32_t uid);

  std::unordered_map<std::uint32_t, std::string> names_;  // few: visible users only
};

struct StatusIdentity {
  std::optional<std::uint32_t> effectiveUid;  // the second figure of the "Uid:" line
  bool kernelThread = false;  // "Kthread: 1" (Linux 6.0+), else a child of kthreadd (pid 2)
};

StatusIdentity parseStatus(std::string_view status, std::int32_t pid);

}  // namespace tessary::exporter
