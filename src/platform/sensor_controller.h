#pragma once
// The system-management-controller service: finding it, opening a user-client connection,
// exchanging fixed 80-byte parameter blocks on a selector, closing, and releasing the service
// object. The calls mirror the OS's I/O-service calls one to one (status codes, a 0 service
// object for "none", an in/out reply size) so that fakes can reach every failure the logic
// must survive.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/little_endian.h"

namespace tessary::platform {

// A handle the OS gives out; 0 means "none".
using ServiceObject = std::uint32_t;
using ConnectionHandle = std::uint32_t;

// 0 is success; anything else is the OS's error code.
using ServiceStatus = int;
inline constexpr ServiceStatus serviceSuccess = 0;
// The codes the Linux stand-in and the fakes give for a failed call (the OS's general error
// and bad-argument codes).
inline constexpr ServiceStatus serviceError = static_cast<int>(0xE00002BCu);
inline constexpr ServiceStatus serviceBadArgument = static_cast<int>(0xE00002C2u);

// One request or reply of the controller. Integers are little-endian (base/little_endian.h).
inline constexpr std::size_t parameterBlockSize = 80;
using ParameterBlock = std::array<std::uint8_t, parameterBlockSize>;

// Field offsets inside a parameter block.
struct ParameterBlockLayout {
  ParameterBlockLayout() = delete;
  static constexpr std::size_t key = 0;        // uint32 key code
  static constexpr std::size_t dataSize = 28;  // uint32 bytes of the key's value
  static constexpr std::size_t dataType = 32;  // uint32 type code
  static constexpr std::size_t result = 40;    // uint8, 0 = success
  static constexpr std::size_t command = 42;   // uint8
  static constexpr std::size_t index = 44;     // uint32
  static constexpr std::size_t data = 48;      // the value, up to 32 bytes
  static constexpr std::size_t maxDataSize = 32;
};

// Commands (byte `command`) and the one selector every exchange uses.
inline constexpr std::uint8_t smcCommandReadKey = 5;
inline constexpr std::uint8_t smcCommandKeyInfo = 9;
inline constexpr std::uint32_t smcSelector = 2;

// The controller's class name.
inline constexpr std::string_view smcServiceClass = "AppleSMC";

// Key and type codes: each byte of the text shifted in from the right, so that the first of
// four characters ends in the most significant byte and only the last four bytes remain.
constexpr std::uint32_t fourCharCode(std::string_view text) {
  std::uint32_t code = 0;
  for (char c : text) code = (code << 8) | static_cast<std::uint8_t>(c);
  return code;
}

class SensorController {
 public:
  virtual ~SensorController() = default;
  // The first service of `className`, or 0 when there is none. A non-zero object must be
  // given back with `release`.
  virtual ServiceObject matchingService(std::string_view className) = 0;
  // Opens a user-client connection of `type` for this process; on success fills `connection`.
  virtual ServiceStatus open(ServiceObject service, std::uint32_t type, ConnectionHandle& connection) = 0;
  virtual void release(ServiceObject service) = 0;
  // Exchanges one struct: `input` of `inputSize` bytes in, up to `outputSize` bytes out;
  // `outputSize` comes back as the number of bytes written.
  virtual ServiceStatus callStructMethod(ConnectionHandle connection, std::uint32_t selector, const std::uint8_t* input,
                                         std::size_t inputSize, std::uint8_t* output, std::size_t& outputSize) = 0;
  virtual ServiceStatus close(ConnectionHandle connection) = 0;
};

}  // namespace tessary::platform
