#include "client/replies.h"

#include <string_view>

namespace tessary::client {
namespace {

std::string_view textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

template <class T, class Reader>
Result<T, Error> readWith(Result<Bytes, Error> reply, Reader reader) {
  if (!reply.ok()) return reply.error();
  std::optional<T> record = reader(reply.value());
  if (!record) return Error(ClientError::protocol);
  return std::move(*record);
}

}  // namespace

std::optional<protocol::CounterSnapshot> readCounters(const Bytes& reply) {
  return protocol::CounterSnapshot::decoded(reply);
}
std::optional<protocol::EnergyReport> readEnergy(const Bytes& reply) {
  return protocol::EnergyReport::fromJson(textOf(reply));
}
std::optional<protocol::HardwareReading> readHardware(const Bytes& reply) {
  return protocol::HardwareReading::fromJson(textOf(reply));
}

Result<protocol::CounterSnapshot, Error> counters(HelperClient& client, std::chrono::milliseconds timeout) {
  return readWith<protocol::CounterSnapshot>(client.collect("counters", timeout), readCounters);
}
Result<protocol::EnergyReport, Error> energy(HelperClient& client, bool frequent, std::chrono::milliseconds timeout) {
  return readWith<protocol::EnergyReport>(client.collect(frequent ? "energyFrequent" : "energy", timeout), readEnergy);
}
Result<protocol::EnergyReport, Error> energy(HelperClient& client, bool frequent, std::chrono::milliseconds timeout,
                                             const std::function<void(protocol::ProcessReading&&)>& each) {
  return readWith<protocol::EnergyReport>(
      client.collect(frequent ? "energyFrequent" : "energy", timeout),
      [&each](const Bytes& reply) { return protocol::EnergyReport::read(textOf(reply), each); });
}
Result<protocol::HardwareReading, Error> hardware(HelperClient& client, std::chrono::milliseconds timeout) {
  return readWith<protocol::HardwareReading>(client.collect("hardware", timeout), readHardware);
}

}  // namespace tessary::client
