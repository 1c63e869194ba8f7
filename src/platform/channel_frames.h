#pragma once
// The message channel's framing, the header every payload begins with, and the handshake,
// which know nothing of what the messages mean. This is the one definition of them;
// protocol/wire_format.h lays out the calls and replies on the same header.
//
// Stream: a sequence of frames, each a 4-byte little-endian payload length L and L payload
// bytes. Every payload begins with a 9-byte header: a 64-bit little-endian call id and a
// one-byte code. The handshake frame (the daemon's challenge and the peer's echo of it) has
// call id 0 (eight zero bytes) and code 0x7F; the challenge itself (at most maxChallenge
// bytes) follows the header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "base/little_endian.h"

namespace tessary::platform {

inline constexpr std::size_t lengthPrefix = 4;
inline constexpr std::size_t headerSize = 9;  // call id, then code
inline constexpr std::uint64_t handshakeId = 0;
inline constexpr std::uint8_t handshakeCode = 0x7F;
inline constexpr std::size_t maxChallenge = 256;

struct FrameHeader {
  std::uint64_t id = 0;
  std::uint8_t code = 0;
};

// The header at the front of a payload; nothing when the payload is shorter than one.
inline std::optional<FrameHeader> readHeader(std::span<const std::uint8_t> payload) {
  if (payload.size() < headerSize) return std::nullopt;
  return FrameHeader{loadLittleEndian<std::uint64_t>(payload), payload[8]};
}

// Starts a frame: room for the length prefix, then the header. `bodySize` bytes more are
// expected after it; finishFrame writes the length once they are in.
inline Bytes beginFrame(FrameHeader header, std::size_t bodySize) {
  Bytes out;
  out.reserve(lengthPrefix + headerSize + bodySize);
  appendLittleEndian<std::uint32_t>(out, 0);
  appendLittleEndian<std::uint64_t>(out, header.id);
  out.push_back(header.code);
  return out;
}
inline Bytes finishFrame(Bytes frame) {
  storeLittleEndian<std::uint32_t>(frame, 0, static_cast<std::uint32_t>(frame.size() - lengthPrefix));
  return frame;
}

// One whole reply frame: its own head (length prefix, header and whatever else is its own),
// then a body that many frames may share, sent after the head as if it were part of it. A
// walk's reply goes to every request waiting for it as one body, so a client that reads
// nothing holds one copy of it however many of its frames wait.
struct OutgoingFrame {
  OutgoingFrame() = default;
  // A frame wholly its own. Implicit, as every frame but a shared reply is one.
  OutgoingFrame(Bytes whole) : head(std::move(whole)) {}  // NOLINT(google-explicit-constructor)
  OutgoingFrame(Bytes frameHead, std::shared_ptr<const Bytes> sharedBody)
      : head(std::move(frameHead)), body(std::move(sharedBody)) {}
  // The frame's bytes in one block (a copy): for a reader that wants them so.
  operator Bytes() const {  // NOLINT(google-explicit-constructor)
    Bytes whole = head;
    if (body) whole.insert(whole.end(), body->begin(), body->end());
    return whole;
  }
  std::size_t size() const { return head.size() + (body ? body->size() : 0); }

  Bytes head;
  std::shared_ptr<const Bytes> body;  // may be null
};

enum class FrameStatus { incomplete, complete, tooLong };

struct FrameScan {
  FrameStatus status = FrameStatus::incomplete;
  std::size_t payloadSize = 0;  // valid once the prefix is in
};

// Finds the next whole frame at the front of a receive buffer.
inline FrameScan scanFrame(std::span<const std::uint8_t> buffer, std::size_t maxPayload) {
  if (buffer.size() < lengthPrefix) return {};
  const std::size_t length = loadLittleEndian<std::uint32_t>(buffer);
  if (length > maxPayload) return {FrameStatus::tooLong, length};
  if (buffer.size() - lengthPrefix < length) return {FrameStatus::incomplete, length};
  return {FrameStatus::complete, length};
}

// A whole handshake frame, length prefix included.
inline Bytes encodeHandshakeFrame(std::span<const std::uint8_t> challenge) {
  Bytes out = beginFrame({handshakeId, handshakeCode}, challenge.size());
  out.insert(out.end(), challenge.begin(), challenge.end());
  return finishFrame(std::move(out));
}

// The challenge a handshake payload carries; nothing when the payload is no handshake.
inline std::optional<std::span<const std::uint8_t>> handshakeChallenge(std::span<const std::uint8_t> payload) {
  const std::optional<FrameHeader> header = readHeader(payload);
  if (!header || header->id != handshakeId || header->code != handshakeCode) return std::nullopt;
  if (payload.size() > headerSize + maxChallenge) return std::nullopt;
  return payload.subspan(headerSize);
}

}  // namespace tessary::platform
