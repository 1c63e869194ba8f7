// The hardware reading's JSON reader: whatever it accepts must encode and read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hardware/hardware_reading.h"
#include "platform/json_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reading = tessary::HardwareReading::fromJson(text);
  if (!reading) return 0;
  const tessary::Reply encoded = tessary::JsonEncoder{}.encode(*reading);
  if (!encoded) return 0;  // a non-finite number cannot be written
  const std::string_view again(reinterpret_cast<const char*>(encoded->data()), encoded->size());
  const auto reread = tessary::HardwareReading::fromJson(again);
  if (!reread) std::abort();
  const tessary::Reply reencoded = tessary::JsonEncoder{}.encode(*reread);
  if (reencoded != encoded) std::abort();
  return 0;
}
