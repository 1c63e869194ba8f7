#include "energy/energy_visibility.h"

#include <optional>

#include "platform/process_info.h"

namespace tessary::energy {

void keepVisibleReadings(AveragedReport& averaged, std::uint32_t requesterUserID, platform::ProcessOwners& owners) {
  if (!averaged.report.processes) return;
  std::vector<protocol::ProcessReading>& readings = *averaged.report.processes;
  std::vector<std::uint64_t>& since = averaged.listedSince;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const std::optional<std::uint32_t> owner = owners.ownerOf(readings[i].id, i < since.size() ? since[i] : 0);
    const bool visible = owner ? platform::AccountRanges::visibleTo(*owner, requesterUserID) : requesterUserID == 0;
    if (!visible) continue;
    if (kept != i) {
      readings[kept] = std::move(readings[i]);
      if (i < since.size()) since[kept] = since[i];
    }
    ++kept;
  }
  readings.erase(readings.begin() + static_cast<std::ptrdiff_t>(kept), readings.end());
  if (since.size() > kept) since.resize(kept);
}

}  // namespace tessary::energy
