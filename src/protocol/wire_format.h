#pragma once
// The calls and replies of the message channel between the daemon and its client library.
// Both sides include this one header for them. The framing beneath (the 4-byte length
// prefix, the 9-byte header of call id and code, the handshake frame) is the channel's own
// and is defined once, in platform/channel_frames.h; this header names it for its users.
//
// Stream: a sequence of frames. A frame is a 4-byte little-endian payload length L, then L
// payload bytes. A frame from the client must have L <= maxCallPayload (64 KiB); a longer
// one closes the connection. Frames from the daemon may be longer (a counters snapshot of a
// busy machine), up to maxReplyPayload.
//
// Every payload starts with the header, a 64-bit little-endian call id and a one-byte code:
//
//   client -> daemon (calls)                     daemon -> client (replies)
//   id  code  argument                           id  code  result
//   N   0x01  (none)          versionWithReply:  N   0x81  8-byte LE signed integer
//   N   0x02  4-byte LE len + UTF-8 name         N   0x82  (none): no byte block
//             collect:reply:                     N   0x83  the byte block: rest of the
//   N   0x03  (none)          uninstallWithReply:           payload, possibly empty
//   0   0x7F  echo of the challenge              N   0x84  1 byte: 0 false, 1 true
//                                                0   0x7F  challenge bytes (<= 256)
//
// Call ids are chosen by the client; 0 is reserved for the handshake. The daemon answers
// each call exactly once, in any order. A reply's kind follows from its call's selector:
// version -> 0x81, collect -> 0x82 or 0x83, uninstall -> 0x84.
//
// Handshake: once the daemon has admitted a connection it sends one challenge frame (id 0,
// code 0x7F; the challenge may be empty). The client's first frame must be that challenge
// echoed (id 0, code 0x7F, the same bytes). A connection whose first frame is anything else
// is closed; no frame is delivered before the echo. The client therefore waits for the
// challenge before it sends any call.
//
// A malformed call (short payload, unknown selector, a length that does not match the
// payload, a name that is not UTF-8, trailing bytes after an argument-less call) closes
// the connection it came on and nothing else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/little_endian.h"
#include "base/utf8_text.h"
#include "platform/channel_frames.h"

namespace tessary::protocol {

// The framing, the header and the handshake frame are the channel's own
// (platform/channel_frames.h).
using platform::FrameScan;
using platform::FrameStatus;
using platform::handshakeId;
using platform::headerSize;
using platform::lengthPrefix;
using platform::maxChallenge;
using platform::scanFrame;
inline constexpr std::size_t maxCallPayload = 64 * 1024;
inline constexpr std::size_t maxReplyPayload = 64 * 1024 * 1024;

enum class Code : std::uint8_t {
  version = 0x01,
  collect = 0x02,
  uninstall = 0x03,
  integerReply = 0x81,
  nothingReply = 0x82,
  bytesReply = 0x83,
  booleanReply = 0x84,
  challenge = platform::handshakeCode,
};

struct VersionCall {};
struct CollectCall {
  std::string operationName;
};
struct UninstallCall {};
struct ChallengeEcho {
  Bytes challenge;
};

struct Call {
  std::uint64_t id = 0;
  std::variant<VersionCall, CollectCall, UninstallCall, ChallengeEcho> body;
};

struct IntegerResult {
  std::int64_t value = 0;
};
struct CollectResult {
  Reply bytes;
};
struct BooleanResult {
  bool value = false;
};
struct Challenge {
  Bytes challenge;
};

struct ReplyFrame {
  std::uint64_t id = 0;
  std::variant<IntegerResult, CollectResult, BooleanResult, Challenge> body;
};

using platform::finishFrame;

// Starts a frame of `code` with room for `argumentSize` more bytes; finishFrame writes its
// length.
inline Bytes beginFrame(std::uint64_t id, Code code, std::size_t argumentSize) {
  return platform::beginFrame({id, static_cast<std::uint8_t>(code)}, argumentSize);
}

// ---- Writing: each returns a whole frame, length prefix included.

inline Bytes encodeVersionCall(std::uint64_t id) { return finishFrame(beginFrame(id, Code::version, 0)); }
inline Bytes encodeUninstallCall(std::uint64_t id) { return finishFrame(beginFrame(id, Code::uninstall, 0)); }
inline Bytes encodeCollectCall(std::uint64_t id, std::string_view operationName) {
  Bytes out = beginFrame(id, Code::collect, 4 + operationName.size());
  appendLittleEndian<std::uint32_t>(out, static_cast<std::uint32_t>(operationName.size()));
  out.insert(out.end(), operationName.begin(), operationName.end());
  return finishFrame(std::move(out));
}
inline Bytes encodeChallenge(std::span<const std::uint8_t> challenge) {
  return platform::encodeHandshakeFrame(challenge);
}
// The client's echo has the same layout as the daemon's challenge.
inline Bytes encodeChallengeEcho(std::span<const std::uint8_t> challenge) { return encodeChallenge(challenge); }

inline Bytes encodeIntegerReply(std::uint64_t id, std::int64_t value) {
  Bytes out = beginFrame(id, Code::integerReply, 8);
  appendLittleEndian<std::uint64_t>(out, static_cast<std::uint64_t>(value));
  return finishFrame(std::move(out));
}
inline Bytes encodeBooleanReply(std::uint64_t id, bool value) {
  Bytes out = beginFrame(id, Code::booleanReply, 1);
  out.push_back(value ? 1 : 0);
  return finishFrame(std::move(out));
}
// The same frame with the reply's bytes shared rather than copied into it.
inline platform::OutgoingFrame collectReplyFrame(std::uint64_t id, const SharedReply& reply) {
  if (!reply) return finishFrame(beginFrame(id, Code::nothingReply, 0));
  Bytes head = beginFrame(id, Code::bytesReply, 0);
  storeLittleEndian<std::uint32_t>(head, 0, static_cast<std::uint32_t>(head.size() + reply->size() - lengthPrefix));
  return platform::OutgoingFrame(std::move(head), reply.shared());
}
inline Bytes encodeCollectReply(std::uint64_t id, const Reply& reply) {
  if (!reply) return finishFrame(beginFrame(id, Code::nothingReply, 0));
  Bytes out = beginFrame(id, Code::bytesReply, reply->size());
  out.insert(out.end(), reply->begin(), reply->end());
  return finishFrame(std::move(out));
}

// ---- Reading payloads (without the length prefix). Nothing for any malformed payload.

inline std::optional<Call> decodeCall(std::span<const std::uint8_t> payload) {
  const std::optional<platform::FrameHeader> header = platform::readHeader(payload);
  if (!header || payload.size() > maxCallPayload) return std::nullopt;
  Call call;
  call.id = header->id;
  const auto code = static_cast<Code>(header->code);
  const std::span<const std::uint8_t> argument = payload.subspan(headerSize);
  const bool handshake = call.id == handshakeId;
  if (handshake != (code == Code::challenge)) return std::nullopt;
  switch (code) {
    case Code::version:
      if (!argument.empty()) return std::nullopt;
      call.body = VersionCall{};
      return call;
    case Code::uninstall:
      if (!argument.empty()) return std::nullopt;
      call.body = UninstallCall{};
      return call;
    case Code::collect: {
      if (argument.size() < 4) return std::nullopt;
      const std::uint32_t length = loadLittleEndian<std::uint32_t>(argument);
      const std::string_view name(reinterpret_cast<const char*>(argument.data()) + 4, argument.size() - 4);
      if (name.size() != length || !isUtf8(name)) return std::nullopt;
      call.body = CollectCall{std::string(name)};
      return call;
    }
    case Code::challenge:
      if (argument.size() > maxChallenge) return std::nullopt;
      call.body = ChallengeEcho{Bytes(argument.begin(), argument.end())};
      return call;
    default: return std::nullopt;
  }
}

inline std::optional<ReplyFrame> decodeReply(std::span<const std::uint8_t> payload);

// The same for a whole frame, length prefix included, taken by value: a reply's bytes are
// moved out of it, not copied.
inline std::optional<ReplyFrame> decodeReply(Bytes&& frame) {
  if (frame.size() < lengthPrefix) return std::nullopt;
  const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(frame).subspan(lengthPrefix);
  const std::optional<platform::FrameHeader> header = platform::readHeader(payload);
  if (!header || static_cast<Code>(header->code) != Code::bytesReply || header->id == handshakeId ||
      payload.size() > maxReplyPayload) {
    return decodeReply(payload);
  }
  ReplyFrame reply;
  reply.id = header->id;
  frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(lengthPrefix + headerSize));
  reply.body = CollectResult{std::move(frame)};
  return reply;
}

inline std::optional<ReplyFrame> decodeReply(std::span<const std::uint8_t> payload) {
  const std::optional<platform::FrameHeader> header = platform::readHeader(payload);
  if (!header || payload.size() > maxReplyPayload) return std::nullopt;
  ReplyFrame reply;
  reply.id = header->id;
  const auto code = static_cast<Code>(header->code);
  const std::span<const std::uint8_t> result = payload.subspan(headerSize);
  const bool handshake = reply.id == handshakeId;
  if (handshake != (code == Code::challenge)) return std::nullopt;
  switch (code) {
    case Code::integerReply:
      if (result.size() != 8) return std::nullopt;
      reply.body = IntegerResult{static_cast<std::int64_t>(loadLittleEndian<std::uint64_t>(result))};
      return reply;
    case Code::booleanReply:
      if (result.size() != 1 || result[0] > 1) return std::nullopt;
      reply.body = BooleanResult{result[0] == 1};
      return reply;
    case Code::nothingReply:
      if (!result.empty()) return std::nullopt;
      reply.body = CollectResult{std::nullopt};
      return reply;
    case Code::bytesReply: reply.body = CollectResult{Bytes(result.begin(), result.end())}; return reply;
    case Code::challenge:
      if (result.size() > maxChallenge) return std::nullopt;
      reply.body = Challenge{Bytes(result.begin(), result.end())};
      return reply;
    default: return std::nullopt;
  }
}

}  // namespace tessary::protocol
