#pragma once
// One open connection to the system management controller: reads a key in two exchanges
// (its size and type, then its bytes) and decodes the two temperature encodings we know.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/sensor_controller.h"

namespace tessary::hardware {

class SMCConnection {
 public:
  // Opens a connection, or gives nothing when the service is missing or refuses the open.
  static std::optional<SMCConnection> open(platform::SensorController& controller);

  SMCConnection(const SMCConnection&) = delete;
  SMCConnection& operator=(const SMCConnection&) = delete;
  // Moving hands the connection over; only the last owner closes it.
  SMCConnection(SMCConnection&& other) noexcept;
  SMCConnection& operator=(SMCConnection&&) = delete;
  ~SMCConnection();

  static std::uint32_t fourCC(std::string_view key) { return platform::fourCharCode(key); }

  // One exchange on the controller's selector. `keyInfo`, the reply of an earlier
  // key-information call for the same key, lends its data-size field to the request.
  std::optional<platform::ParameterBlock> call(std::uint8_t command, std::uint32_t key, std::uint32_t index,
                                               const std::optional<platform::ParameterBlock>& keyInfo = std::nullopt);

  // The key's value in the controller's unit (degrees Celsius for temperature keys), or
  // nothing when it cannot be read or is not a finite "flt " or an "sp78" value.
  std::optional<double> temperature(std::string_view key);

  std::uint32_t connection() const { return connection_; }

 private:
  SMCConnection(platform::SensorController& controller, platform::ConnectionHandle connection)
      : controller_(&controller), connection_(connection) {}

  platform::SensorController* controller_;  // null once moved from
  platform::ConnectionHandle connection_;
};

// The plain logic behind the connection, for tests and fuzzers.
struct SMCBlocks {
  SMCBlocks() = delete;
  // The request block of `call`: zero but for key, index, command and the copied data size.
  static platform::ParameterBlock makeRequest(std::uint8_t command, std::uint32_t key, std::uint32_t index,
                                              const std::optional<platform::ParameterBlock>& keyInfo);
  // A value of `type` given as its raw bytes: "flt " (4 little-endian bytes, finite) or "sp78"
  // (2 big-endian bytes, signed, 8 fraction bits); nothing otherwise.
  static std::optional<double> decodeTemperature(std::uint32_t type, std::span<const std::uint8_t> value);
};

}  // namespace tessary::hardware
