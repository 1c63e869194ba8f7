/*
 * Looks up the user of one process instance, then the name for that uid.
 */
#include "process_owners.h"

namespace tessary::cli {

Owner ProcessOwners::of(std::int32_t pid, std::uint64_t start) {
  const std::optional<std::uint32_t> uid = instances_.ownerOf(pid, start);
  if (!uid) return {std::nullopt, "?"};
  return {*uid, names_.nameOf(*uid)};
}

}  // namespace tessary::cli
