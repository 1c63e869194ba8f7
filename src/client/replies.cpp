#include "client/replies.h"

#include <string_view>

namespace tessary::client {
namespace {

std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T, class Reader>
Result<T> readWith(Result<Bytes> reply, Reader reader) {
  if (!reply.ok()) return reply.error();
  std::optional<T> record = reader(reply.value());
  if (!record) return ClientError::protocol;
  return std::move(*record);
}

}  // namespace

std::optional<CounterSnapshot> readCounters(const Bytes& reply) { return CounterSnapshot::decoded(reply); }
std::optional<EnergyReport> readEnergy(const Bytes& reply) { return EnergyReport::fromJson(textOf(reply)); }
std::optional<HardwareReading> readHardware(const Bytes& reply) { return HardwareReading::fromJson(textOf(reply)); }

Result<CounterSnapshot> counters(HelperClient& client) {
  return readWith<CounterSnapshot>(client.collect("counters"), readCounters);
}
Result<EnergyReport> energy(HelperClient& client, bool frequent) {
  return readWith<EnergyReport>(client.collect(frequent ? "energyFrequent" : "energy"), readEnergy);
}
Result<HardwareReading> hardware(HelperClient& client) {
  return readWith<HardwareReading>(client.collect("hardware"), readHardware);
}

}  // namespace tessary::client
