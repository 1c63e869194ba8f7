// The energy readers, the report's and a single reading's, on the same bytes: whatever either
// accepts must encode and read back equal (json_round_trip.h).
#include <cstdint>
#include <string_view>

#include "json_round_trip.h"
#include "protocol/energy_report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  tessary::fuzz::checkJsonRoundTrip<tessary::protocol::EnergyReport>(json);
  tessary::fuzz::checkJsonRoundTrip<tessary::protocol::ProcessReading>(json);
  return 0;
}
