// The hardware reading's JSON reader: whatever it accepts must encode and read back equal
// (json_round_trip.h).
#include <cstdint>
#include <string_view>

#include "json_round_trip.h"
#include "protocol/hardware_reading.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tessary::fuzz::checkJsonRoundTrip<tessary::protocol::HardwareReading>(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
