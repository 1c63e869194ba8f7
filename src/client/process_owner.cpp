#include "client/process_owner.h"

#include "system/clock_ticks.h"

namespace tessary::client {

std::optional<std::uint32_t> InstanceOwners::ownerOf(std::int32_t pid, std::uint64_t start) const {
  if (pid <= 0) return std::nullopt;
  const Result<system::ProcessDirectory, system::ReadError> directory = root_.process(pid);
  if (!directory) return std::nullopt;
  const Result<system::StatFields, system::ReadError> stat = directory.value().stat();
  if (!stat || system::clockTicksToNanoseconds(stat.value().startTicks) != start) return std::nullopt;
  const Result<std::uint32_t, system::ReadError> owner = directory.value().owner();
  if (!owner) return std::nullopt;
  return owner.value();
}

}  // namespace tessary::client
