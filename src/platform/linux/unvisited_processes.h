#pragma once
// The processes /proc lists that a pass over the task table did not visit: those started
// since, and any the iterator does not show (a kernel may hide a task from it that procfs
// still lists). procfs reads them, so that no process procfs shows is missing.
//
// Listing /proc costs half as much as the pass itself, at every size. Its link count, a fixed
// part plus the kernel's count of processes, says in one call whether /proc holds exactly the
// pass and what the last listing found beside it; only when it does not is /proc listed
// again. The fixed part is learnt from a listing during which the count held still. Where the
// count covers more than the reader's pid namespace, or processes come and go, the counts
// differ and every pass lists, as without the count.
//
// The iterator visits every task that lives through the pass; it misses only what the kernel
// hides from it, a set that rarely changes. A process newly hidden while another ends between
// the pass and the count leaves the count as it was: it is found by the next pass's listing,
// as a process started after this pass would be.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "system/procfs_read.h"

namespace tessary::platform::linux_os {

class UnvisitedProcesses {
 public:
  // After a pass that visited `visited` (ascending): what `root` lists beside them.
  void find(system::ProcfsRoot& root, std::span<const std::int32_t> visited);

  // Ascending.
  std::span<const std::int32_t> pids() const { return unvisited_; }
  bool contains(std::int32_t pid) const;

 private:
  std::vector<std::int32_t> listed_, unvisited_;  // kept from pass to pass
  // /proc's link count less the processes it listed, once learnt; none while unknown.
  std::optional<std::uint64_t> fixedLinks_;
};

}  // namespace tessary::platform::linux_os
