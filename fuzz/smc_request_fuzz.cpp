// The sensor-controller stand-in's request handling: any 80-byte block, against a key table
// of one temperature key and one odd-sized key, in each lookup outcome.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/linux/smc_stand_in.h"

using namespace tessary::platform;
using namespace tessary::platform::linux_os;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < parameterBlockSize + 1) return 0;
  ParameterBlock request{};
  std::memcpy(request.data(), data, parameterBlockSize);
  const std::uint8_t mode = data[parameterBlockSize];
  const std::size_t extra = size - parameterBlockSize - 1;
  const std::uint8_t* valueBytes = data + parameterBlockSize + 1;

  const KeyLookupFunction lookup = [&](std::uint32_t key, bool withValue) -> KeyLookup {
    if (mode % 3 == 1) return KeyFault::unreadable;
    if (key != fourCharCode("TC0D") && mode % 3 != 2) return KeyFault::missing;
    SensorKey entry;
    entry.type = fourCharCode("sp78");
    entry.size = static_cast<std::uint32_t>(extra > 40 ? 40 : extra);
    if (withValue) entry.value.assign(valueBytes, valueBytes + entry.size);
    return entry;
  };
  const auto reply = answerSMCRequest(request, lookup);
  if (reply && (*reply)[ParameterBlockLayout::result] == 0 &&
      tessary::loadLittleEndian<std::uint32_t>(*reply, ParameterBlockLayout::dataSize) >
          ParameterBlockLayout::maxDataSize) {
    std::abort();  // a successful reply never announces more than the block can carry
  }
  return 0;
}
