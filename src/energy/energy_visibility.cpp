#include "energy/energy_visibility.h"

#include <algorithm>
#include <optional>

#include "platform/process_info.h"

namespace tessary::energy {

void keepVisibleReadings(protocol::EnergyReport& report, std::uint32_t requesterUserID,
                         platform::ProcessOwners& owners) {
  if (!report.processes) return;
  std::vector<protocol::ProcessReading>& readings = *report.processes;
  const auto hidden = [&](const protocol::ProcessReading& reading) {
    const std::optional<std::uint32_t> owner = owners.ownerOf(reading.id);
    if (!owner) return requesterUserID != 0;
    return !platform::AccountRanges::visibleTo(*owner, requesterUserID);
  };
  readings.erase(std::remove_if(readings.begin(), readings.end(), hidden), readings.end());
}

}  // namespace tessary::energy
