#pragma once
// The owner of each process of a counters reply, which carries none: the effective user now
// of that process instance (a pid reused since the sample has no owner here), and its name
// through the passwd database (once a user).
#include <cstdint>

#include "client/process_owner.h"
#include "system/account_names.h"
#include "top_table.h"

namespace tessary::cli {

class ProcessOwners {
 public:
  // "?" and no uid once the instance has gone.
  Owner of(std::int32_t pid, std::uint64_t start);

 private:
  client::InstanceOwners instances_;
  system::AccountNames names_;
};

}  // namespace tessary::cli
