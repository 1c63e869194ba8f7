#include "platform/linux/unvisited_processes.h"

#include <algorithm>

namespace tessary::platform::linux_os {

using system::ReadError;

void UnvisitedProcesses::find(system::ProcfsRoot& root, std::span<const std::int32_t> visited) {
  const auto wasVisited = [&](std::int32_t pid) { return std::binary_search(visited.begin(), visited.end(), pid); };
  const Result<std::uint64_t, ReadError> before = root.linkCount();
  if (before && fixedLinks_) {
    std::erase_if(unvisited_, wasVisited);
    if (before.value() == *fixedLinks_ + visited.size() + unvisited_.size()) return;
  }
  unvisited_.clear();
  fixedLinks_.reset();
  if (!root.listProcesses(listed_)) return;
  if (!std::is_sorted(listed_.begin(), listed_.end())) std::sort(listed_.begin(), listed_.end());
  std::size_t at = 0;
  for (const std::int32_t pid : listed_) {
    while (at < visited.size() && visited[at] < pid) ++at;
    if (at == visited.size() || visited[at] != pid) unvisited_.push_back(pid);
  }
  const Result<std::uint64_t, ReadError> after = root.linkCount();
  if (before && after && before.value() == after.value() && after.value() >= listed_.size()) {
    fixedLinks_ = after.value() - listed_.size();
  }
}

bool UnvisitedProcesses::contains(std::int32_t pid) const {
  return std::binary_search(unvisited_.begin(), unvisited_.end(), pid);
}

}  // namespace tessary::platform::linux_os
