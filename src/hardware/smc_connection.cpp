#include "hardware/smc_connection.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "base/little_endian.h"

namespace tessary::hardware {

using Layout = platform::ParameterBlockLayout;

namespace {
constexpr std::uint32_t fltType = platform::fourCharCode("flt ");
constexpr std::uint32_t sp78Type = platform::fourCharCode("sp78");
constexpr std::uint32_t connectionType = 0;
}  // namespace

std::optional<SMCConnection> SMCConnection::open(platform::SensorController& controller) {
  platform::ServiceObject service = controller.matchingService(platform::smcServiceClass);
  if (service == 0) return std::nullopt;
  platform::ConnectionHandle connection = 0;
  platform::ServiceStatus status = controller.open(service, connectionType, connection);
  // The service object is only needed for the open, whatever its outcome.
  controller.release(service);
  if (status != platform::serviceSuccess) return std::nullopt;
  return SMCConnection(controller, connection);
}

SMCConnection::SMCConnection(SMCConnection&& other) noexcept
    : controller_(other.controller_), connection_(other.connection_) {
  other.controller_ = nullptr;
}

SMCConnection::~SMCConnection() {
  if (controller_ != nullptr) controller_->close(connection_);
}

std::optional<platform::ParameterBlock> SMCConnection::call(std::uint8_t command, std::uint32_t key,
                                                            std::uint32_t index,
                                                            const std::optional<platform::ParameterBlock>& keyInfo) {
  platform::ParameterBlock request = SMCBlocks::makeRequest(command, key, index, keyInfo);
  platform::ParameterBlock reply{};
  std::size_t replySize = reply.size();
  platform::ServiceStatus status = controller_->callStructMethod(connection_, platform::smcSelector, request.data(),
                                                                 request.size(), reply.data(), replySize);
  if (status != platform::serviceSuccess || replySize != reply.size()) return std::nullopt;
  if (reply[Layout::result] != 0) return std::nullopt;
  return reply;
}

std::optional<double> SMCConnection::temperature(std::string_view key) {
  const std::uint32_t code = fourCC(key);
  std::optional<platform::ParameterBlock> info = call(platform::smcCommandKeyInfo, code, 0);
  if (!info) return std::nullopt;
  const std::uint32_t size = loadLittleEndian<std::uint32_t>(*info, Layout::dataSize);
  const std::uint32_t type = loadLittleEndian<std::uint32_t>(*info, Layout::dataType);
  if (size == 0 || size > Layout::maxDataSize) return std::nullopt;
  std::optional<platform::ParameterBlock> value = call(platform::smcCommandReadKey, code, 0, info);
  if (!value) return std::nullopt;
  return SMCBlocks::decodeTemperature(type, std::span<const std::uint8_t>(value->data() + Layout::data, size));
}

platform::ParameterBlock SMCBlocks::makeRequest(std::uint8_t command, std::uint32_t key, std::uint32_t index,
                                                const std::optional<platform::ParameterBlock>& keyInfo) {
  platform::ParameterBlock request{};
  storeLittleEndian<std::uint32_t>(request, Layout::key, key);
  storeLittleEndian<std::uint32_t>(request, Layout::index, index);
  // The size is copied as the reply gave it, byte for byte.
  if (keyInfo) std::memcpy(request.data() + Layout::dataSize, keyInfo->data() + Layout::dataSize, 4);
  request[Layout::command] = command;
  return request;
}

std::optional<double> SMCBlocks::decodeTemperature(std::uint32_t type, std::span<const std::uint8_t> value) {
  if (type == fltType && value.size() == 4) {
    const double widened = std::bit_cast<float>(loadLittleEndian<std::uint32_t>(value));
    if (!std::isfinite(widened)) return std::nullopt;
    return widened;
  }
  if (type == sp78Type && value.size() == 2) {
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(value[0] << 8 | value[1]));
    return raw * 0.00390625;
  }
  return std::nullopt;
}

}  // namespace tessary::hardware
