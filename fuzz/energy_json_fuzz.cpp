// The energy readers, the report's and a single reading's: whatever either accepts must
// encode and read back equal, and the second encoding must be the first byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "energy/energy_report.h"
#include "platform/json_encoder.h"

namespace {

std::string_view text(const tessary::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class Record>
void checkRoundTrip(std::string_view json) {
  const auto record = Record::fromJson(json);
  if (!record) return;
  const tessary::Reply encoded = tessary::JsonEncoder{}.encode(*record);
  if (!encoded) return;  // a non-finite number cannot be written
  const auto reread = Record::fromJson(text(*encoded));
  if (!reread || !(*reread == *record)) std::abort();
  if (tessary::JsonEncoder{}.encode(*reread) != encoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  checkRoundTrip<tessary::EnergyReport>(json);
  checkRoundTrip<tessary::ProcessReading>(json);
  return 0;
}
