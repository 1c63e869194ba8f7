#pragma once
// The byte layout of the message channel between the daemon and its client library. Both
// sides include this one header; nothing else defines the layout.
//
// Stream: a sequence of frames. A frame is a 4-byte little-endian payload length L, then L
// payload bytes. A frame from the client must have L <= maxCallPayload (64 KiB); a longer
// one closes the connection. Frames from the daemon may be longer (a counters snapshot of a
// busy machine), up to maxReplyPayload.
//
// Every payload starts with a 64-bit little-endian call id and a one-byte code:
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
#include "platform/channel_frames.h"

namespace tessary::protocol {

// The framing and the handshake frame are the channel's own (platform/channel_frames.h).
using platform::lengthPrefix;
using platform::maxChallenge;
using platform::FrameStatus;
using platform::FrameScan;
using platform::scanFrame;
inline constexpr std::size_t maxCallPayload = 64 * 1024;
inline constexpr std::size_t maxReplyPayload = 64 * 1024 * 1024;
inline constexpr std::size_t headerSize = 9;  // call id + code
inline constexpr std::uint64_t handshakeId = 0;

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

// Byte-level helpers of the encoders and decoders below.
struct WireBytes {
  WireBytes() = delete;


  static void putU32(Bytes& out, std::uint32_t value) { platform::putLittleEndian32(out, value); }
  static void putU64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  static std::uint32_t getU32(std::span<const std::uint8_t> in) { return platform::getLittleEndian32(in); }
  static std::uint64_t getU64(std::span<const std::uint8_t> in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
  }

  // Starts a frame: room for the length prefix, then id and code.
  static Bytes begin(std::uint64_t id, Code code, std::size_t argumentSize) {
    Bytes out;
    out.reserve(lengthPrefix + headerSize + argumentSize);
    putU32(out, 0);
    putU64(out, id);
    out.push_back(static_cast<std::uint8_t>(code));
    return out;
  }
  static Bytes finish(Bytes out) {
    const auto length = static_cast<std::uint32_t>(out.size() - lengthPrefix);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
  }

  // Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
  static bool isUtf8(std::span<const std::uint8_t> text) {
    std::size_t i = 0;
    while (i < text.size()) {
      const std::uint8_t lead = text[i];
      std::size_t extra = 0;
      std::uint32_t min = 0, code = 0;
      if (lead < 0x80) {
        ++i;
        continue;
      } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, min = 0x80, code = lead & 0x1F;
      } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, min = 0x800, code = lead & 0x0F;
      } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, min = 0x10000, code = lead & 0x07;
      } else {
        return false;
      }
      if (i + extra >= text.size()) return false;
      for (std::size_t k = 1; k <= extra; ++k) {
        const std::uint8_t next = text[i + k];
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
      }
      if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
      i += extra + 1;
    }
    return true;
  }

};

// ---- Writing: each returns a whole frame, length prefix included.

inline Bytes encodeVersionCall(std::uint64_t id) { return WireBytes::finish(WireBytes::begin(id, Code::version, 0)); }
inline Bytes encodeUninstallCall(std::uint64_t id) { return WireBytes::finish(WireBytes::begin(id, Code::uninstall, 0)); }
inline Bytes encodeCollectCall(std::uint64_t id, std::string_view operationName) {
  Bytes out = WireBytes::begin(id, Code::collect, 4 + operationName.size());
  WireBytes::putU32(out, static_cast<std::uint32_t>(operationName.size()));
  out.insert(out.end(), operationName.begin(), operationName.end());
  return WireBytes::finish(std::move(out));
}
inline Bytes encodeChallenge(std::span<const std::uint8_t> challenge) { return platform::encodeHandshakeFrame(challenge); }
// The client's echo has the same layout as the daemon's challenge.
inline Bytes encodeChallengeEcho(std::span<const std::uint8_t> challenge) { return encodeChallenge(challenge); }

inline Bytes encodeIntegerReply(std::uint64_t id, std::int64_t value) {
  Bytes out = WireBytes::begin(id, Code::integerReply, 8);
  WireBytes::putU64(out, static_cast<std::uint64_t>(value));
  return WireBytes::finish(std::move(out));
}
inline Bytes encodeBooleanReply(std::uint64_t id, bool value) {
  Bytes out = WireBytes::begin(id, Code::booleanReply, 1);
  out.push_back(value ? 1 : 0);
  return WireBytes::finish(std::move(out));
}
inline Bytes encodeCollectReply(std::uint64_t id, const Reply& reply) {
  if (!reply) return WireBytes::finish(WireBytes::begin(id, Code::nothingReply, 0));
  Bytes out = WireBytes::begin(id, Code::bytesReply, reply->size());
  out.insert(out.end(), reply->begin(), reply->end());
  return WireBytes::finish(std::move(out));
}

// ---- Reading payloads (without the length prefix). Nothing for any malformed payload.

inline std::optional<Call> decodeCall(std::span<const std::uint8_t> payload) {
  if (payload.size() < headerSize || payload.size() > maxCallPayload) return std::nullopt;
  Call call;
  call.id = WireBytes::getU64(payload);
  const auto code = static_cast<Code>(payload[8]);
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
      const std::uint32_t length = WireBytes::getU32(argument);
      const std::span<const std::uint8_t> name = argument.subspan(4);
      if (name.size() != length || !WireBytes::isUtf8(name)) return std::nullopt;
      call.body = CollectCall{std::string(name.begin(), name.end())};
      return call;
    }
    case Code::challenge:
      if (argument.size() > maxChallenge) return std::nullopt;
      call.body = ChallengeEcho{Bytes(argument.begin(), argument.end())};
      return call;
    default:
      return std::nullopt;
  }
}

inline std::optional<ReplyFrame> decodeReply(std::span<const std::uint8_t> payload) {
  if (payload.size() < headerSize || payload.size() > maxReplyPayload) return std::nullopt;
  ReplyFrame reply;
  reply.id = WireBytes::getU64(payload);
  const auto code = static_cast<Code>(payload[8]);
  const std::span<const std::uint8_t> result = payload.subspan(headerSize);
  const bool handshake = reply.id == handshakeId;
  if (handshake != (code == Code::challenge)) return std::nullopt;
  switch (code) {
    case Code::integerReply:
      if (result.size() != 8) return std::nullopt;
      reply.body = IntegerResult{static_cast<std::int64_t>(WireBytes::getU64(result))};
      return reply;
    case Code::booleanReply:
      if (result.size() != 1 || result[0] > 1) return std::nullopt;
      reply.body = BooleanResult{result[0] == 1};
      return reply;
    case Code::nothingReply:
      if (!result.empty()) return std::nullopt;
      reply.body = CollectResult{std::nullopt};
      return reply;
    case Code::bytesReply:
      reply.body = CollectResult{Bytes(result.begin(), result.end())};
      return reply;
    case Code::challenge:
      if (result.size() > maxChallenge) return std::nullopt;
      reply.body = Challenge{Bytes(result.begin(), result.end())};
      return reply;
    default:
      return std::nullopt;
  }
}

}  // namespace tessary::protocol
