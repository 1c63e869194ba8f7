#pragma once
// The user label of a process: the name of its effective user (as the service's visibility
// rule uses it), from /proc/<pid>/status and the passwd database. The counter snapshot does
// not carry the owner, so the exporter looks it up once per process instance, in the
// directory of that instance only.
#include <string>

#include "exporter/process_groups.h"
#include "protocol/counter_snapshot.h"
#include "system/account_names.h"
#include "system/procfs_read.h"

namespace tessary::exporter {

class ProcUsers {
 public:
  explicit ProcUsers(const std::string& procRoot = "/proc") : root_(procRoot) {}

  // The user is the account name, else the uid in decimal (an account without a passwd
  // entry), else "" (the instance ended before it could be looked up, its pid now names
  // another process, or procfs hides it).
  InstanceIdentity identityOf(const protocol::ProcessCounters& process);

 private:
  system::ProcfsRoot root_;
  system::AccountNames names_;  // few: visible users only
};

}  // namespace tessary::exporter
