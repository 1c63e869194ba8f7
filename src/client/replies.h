#pragma once
// The measurements as records: each call, then the reader that belongs to its reply's type.
// A reply that does not read is ClientError::protocol.
#include "client/helper_client.h"
#include "protocol/counter_snapshot.h"
#include "protocol/energy_report.h"
#include "protocol/hardware_reading.h"

namespace tessary::client {

std::optional<protocol::CounterSnapshot> readCounters(const Bytes& reply);
std::optional<protocol::EnergyReport> readEnergy(const Bytes& reply);
std::optional<protocol::HardwareReading> readHardware(const Bytes& reply);

Result<protocol::CounterSnapshot, Error> counters(HelperClient& client,
                                                  std::chrono::milliseconds timeout = Timeouts::collect);
Result<protocol::EnergyReport, Error> energy(HelperClient& client, bool frequent,
                                             std::chrono::milliseconds timeout = Timeouts::collect);
// The same report read one process at a time: each reading goes to `each` and is not kept, so
// the report comes back without its list. Where the reply does not read, `each` may have been
// given some readings before the error.
Result<protocol::EnergyReport, Error> energy(HelperClient& client, bool frequent, std::chrono::milliseconds timeout,
                                             const std::function<void(protocol::ProcessReading&&)>& each);
Result<protocol::HardwareReading, Error> hardware(HelperClient& client,
                                                  std::chrono::milliseconds timeout = Timeouts::collect);

}  // namespace tessary::client
