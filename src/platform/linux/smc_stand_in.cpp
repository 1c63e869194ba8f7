#include "platform/linux/smc_stand_in.h"

#include <algorithm>
#include <cmath>

namespace tessary::platform::linux_os {

using Layout = ParameterBlockLayout;

std::optional<ParameterBlock> answerSMCRequest(const ParameterBlock& request, const KeyLookupFunction& lookup) {
  ParameterBlock reply{};
  const std::uint32_t key = loadLittleEndian<std::uint32_t>(request, Layout::key);
  storeLittleEndian<std::uint32_t>(reply, Layout::key, key);
  const std::uint8_t command = request[Layout::command];

  if (command != smcCommandKeyInfo && command != smcCommandReadKey) {
    reply[Layout::result] = smcResultBadCommand;
    return reply;
  }
  const std::uint32_t wanted = loadLittleEndian<std::uint32_t>(request, Layout::dataSize);
  if (command == smcCommandReadKey && (wanted == 0 || wanted > Layout::maxDataSize)) {
    reply[Layout::result] = smcResultBadArgument;
    return reply;
  }

  const KeyLookup found = lookup(key, command == smcCommandReadKey);
  if (!found && found.error() == KeyFault::unreadable) return std::nullopt;
  if (!found) {
    reply[Layout::result] = smcResultKeyNotFound;
    return reply;
  }
  const SensorKey& entry = found.value();
  if (command == smcCommandKeyInfo) {
    // A value larger than one block could never be read back, so its size is not announced.
    if (entry.size > Layout::maxDataSize) {
      reply[Layout::result] = smcResultSizeMismatch;
      return reply;
    }
    storeLittleEndian<std::uint32_t>(reply, Layout::dataSize, entry.size);
    storeLittleEndian<std::uint32_t>(reply, Layout::dataType, entry.type);
    return reply;
  }
  const std::vector<std::uint8_t>& value = entry.value;
  if (value.size() != wanted) {
    reply[Layout::result] = smcResultSizeMismatch;
    return reply;
  }
  std::copy(value.begin(), value.end(), reply.begin() + Layout::data);
  return reply;
}

std::vector<std::uint8_t> sp78FromMillidegrees(std::int64_t millidegrees) {
  const double steps = std::round(static_cast<double>(millidegrees) * 256.0 / 1000.0);
  const auto raw = static_cast<std::int16_t>(std::clamp(steps, -32768.0, 32767.0));
  const auto bits = static_cast<std::uint16_t>(raw);
  return {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
}

}  // namespace tessary::platform::linux_os
