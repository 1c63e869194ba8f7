#pragma once
// The message channel's framing and handshake, which know nothing of what the messages mean.
//
// Stream: a sequence of frames, each a 4-byte little-endian payload length L and L payload
// bytes. The handshake frame (the daemon's challenge and the peer's echo of it) is a payload
// of eight zero bytes, the byte 0x7F and the challenge itself (at most maxChallenge bytes);
// protocol/wire_format.h lays out every other payload on the same header.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace tessary::platform {

inline constexpr std::size_t lengthPrefix = 4;
inline constexpr std::size_t maxChallenge = 256;
inline constexpr std::size_t handshakeHeaderSize = 9;  // 8 zero bytes, then handshakeCode
inline constexpr std::uint8_t handshakeCode = 0x7F;

inline void putLittleEndian32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
inline std::uint32_t getLittleEndian32(std::span<const std::uint8_t> in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

enum class FrameStatus { incomplete, complete, tooLong };

struct FrameScan {
  FrameStatus status = FrameStatus::incomplete;
  std::size_t payloadSize = 0;  // valid once the prefix is in
};

// Finds the next whole frame at the front of a receive buffer.
inline FrameScan scanFrame(std::span<const std::uint8_t> buffer, std::size_t maxPayload) {
  if (buffer.size() < lengthPrefix) return {};
  const std::size_t length = getLittleEndian32(buffer);
  if (length > maxPayload) return {FrameStatus::tooLong, length};
  if (buffer.size() - lengthPrefix < length) return {FrameStatus::incomplete, length};
  return {FrameStatus::complete, length};
}

// A whole handshake frame, length prefix included.
inline Bytes encodeHandshakeFrame(std::span<const std::uint8_t> challenge) {
  Bytes out;
  out.reserve(lengthPrefix + handshakeHeaderSize + challenge.size());
  putLittleEndian32(out, static_cast<std::uint32_t>(handshakeHeaderSize + challenge.size()));
  out.insert(out.end(), 8, 0);
  out.push_back(handshakeCode);
  out.insert(out.end(), challenge.begin(), challenge.end());
  return out;
}

// The challenge a handshake payload carries; nothing when the payload is no handshake.
inline std::optional<std::span<const std::uint8_t>> handshakeChallenge(std::span<const std::uint8_t> payload) {
  if (payload.size() < handshakeHeaderSize || payload.size() > handshakeHeaderSize + maxChallenge) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (payload[i] != 0) return std::nullopt;
  if (payload[8] != handshakeCode) return std::nullopt;
  return payload.subspan(handshakeHeaderSize);
}

}  // namespace tessary::platform
