#pragma once
// The owner of each process of a counters reply, which carries none: the effective user now,
// looked up by pid through procfs, and its name through the passwd database (once a user).
#include <cstdint>

#include "system/account_names.h"
#include "top_table.h"

namespace tessary::cli {

class ProcessOwners {
 public:
  // "?" and no uid once the process has gone.
  Owner of(std::int32_t pid);

 private:
  system::AccountNames names_;
};

}  // namespace tessary::cli
