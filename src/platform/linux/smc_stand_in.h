#pragma once
// The inner working of the stand-in for the system management controller: it answers the
// 80-byte key-information and read requests from a table of keys that a key source gives.
// `answerSMCRequest` depends only on its arguments, so fuzzers can drive it directly.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/sensor_controller.h"

namespace tessary::platform::linux_os {

struct SensorKey {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // Filled only when the lookup asked for the value; `size` bytes once read.
  std::vector<std::uint8_t> value;
};

// Why a lookup found no key: the table has none by that code, or the key source could not
// be read.
enum class KeyFault { missing, unreadable };

using KeyLookup = Result<SensorKey, KeyFault>;

// Looks up a key code; `withValue` asks for its bytes as well as its size and type.
using KeyLookupFunction = std::function<KeyLookup(std::uint32_t key, bool withValue)>;

// Result bytes of a refused request (any non-zero value is a failure to the caller).
inline constexpr std::uint8_t smcResultBadCommand = 0x82;
inline constexpr std::uint8_t smcResultKeyNotFound = 0x84;
inline constexpr std::uint8_t smcResultBadArgument = 0x89;
inline constexpr std::uint8_t smcResultSizeMismatch = 0x8A;

// The reply block for `request`, or nothing when the key source could not be read (the
// exchange then fails as a whole).
std::optional<ParameterBlock> answerSMCRequest(const ParameterBlock& request, const KeyLookupFunction& lookup);

// A temperature in millidegrees Celsius as the two big-endian bytes of an "sp78" value,
// rounded to the nearest 1/256 degree and held to the type's range.
std::vector<std::uint8_t> sp78FromMillidegrees(std::int64_t millidegrees);

}  // namespace tessary::platform::linux_os
