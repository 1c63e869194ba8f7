#include "platform/process_info.h"

#include <algorithm>
#include <vector>

namespace tessary::platform {

void ProcessInfo::forEachProcess(const ProcessVisitor& visit) {
  // Room for processes started between counting and listing.
  constexpr int spareEntries = 64;
  // Beyond this the size in bytes would not fit the listing call's signed 32-bit argument.
  constexpr int largestCount = 536'870'847;
  const int count = listAllPids(nullptr, 0);
  if (count <= 0 || count > largestCount) return;
  const int capacity = count + spareEntries;
  std::vector<std::int32_t> pids(static_cast<std::size_t>(capacity), 0);
  const int listed = listAllPids(pids.data(), capacity * static_cast<int>(sizeof(std::int32_t)));
  pids.resize(listed <= 0 ? 0 : static_cast<std::size_t>(std::min(listed, capacity)));
  for (const std::int32_t pid : pids) {
    RusageInfo usage{};
    if (pidRusage(pid, usage) == 0) visit(pid, usage);
  }
}

}  // namespace tessary::platform
