#pragma once
// The user label of a process: the name of its effective user (as the service's visibility
// rule uses it), from /proc/<pid>/status and the passwd database. The counter snapshot does
// not carry the owner, so the exporter looks it up once per process instance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/counter_snapshot.h"

namespace tessary::exporter {

class ProcUsers {
 public:
  // The account name, else the uid in decimal (an account without a passwd entry), else ""
  // (the process ended before it could be looked up, or procfs hides it).
  std::string userOf(const protocol::ProcessCounters& process);

 private:
  std::string nameOf(std::uint32_t uid);

  std::unordered_map<std::uint32_t, std::string> names_;  // few: visible users only
};

// The effective uid from the text of a status file: the second figure of its "Uid:" line.
std::optional<std::uint32_t> effectiveUidFromStatus(std::string_view status);

}  // namespace tessary::exporter
