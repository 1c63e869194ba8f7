#include "process_owners.h"

#include "system/procfs_read.h"

namespace tessary::cli {

Owner ProcessOwners::of(std::int32_t pid) {
  const Result<std::uint32_t, system::ReadError> uid = system::processOwner(pid);
  if (!uid) return {std::nullopt, "?"};
  return {uid.value(), names_.nameOf(uid.value())};
}

}  // namespace tessary::cli
