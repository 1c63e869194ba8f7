// The channel's frame layout, as the daemon reads a client's stream and the client library
// reads the daemon's: the input is cut into frames with each side's bound, and every payload
// is decoded both as a call and as a reply. The layout is exact, so whatever a decoder
// accepts must write back to the very frame it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "protocol/wire_format.h"

using namespace tessary;

namespace {

template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

Bytes rewrittenCall(const tessary::protocol::Call& call) {
  return std::visit(
      Overloaded{
          [&](const tessary::protocol::VersionCall&) { return tessary::protocol::encodeVersionCall(call.id); },
          [&](const tessary::protocol::UninstallCall&) { return tessary::protocol::encodeUninstallCall(call.id); },
          [&](const tessary::protocol::CollectCall& c) {
            return tessary::protocol::encodeCollectCall(call.id, c.operationName);
          },
          [&](const tessary::protocol::ChallengeEcho& c) {
            return tessary::protocol::encodeChallengeEcho(c.challenge);
          },
      },
      call.body);
}

Bytes rewrittenReply(const tessary::protocol::ReplyFrame& reply) {
  return std::visit(
      Overloaded{
          [&](const tessary::protocol::IntegerResult& r) {
            return tessary::protocol::encodeIntegerReply(reply.id, r.value);
          },
          [&](const tessary::protocol::BooleanResult& r) {
            return tessary::protocol::encodeBooleanReply(reply.id, r.value);
          },
          [&](const tessary::protocol::CollectResult& r) {
            return tessary::protocol::encodeCollectReply(reply.id, r.bytes);
          },
          [&](const tessary::protocol::Challenge& r) { return tessary::protocol::encodeChallenge(r.challenge); },
      },
      reply.body);
}

bool isFrame(const Bytes& written, std::span<const std::uint8_t> frame) {
  return std::equal(written.begin(), written.end(), frame.begin(), frame.end());
}

// Reads frames from the front of `stream` as one side does; stops where that side would.
void readStream(std::span<const std::uint8_t> stream, std::size_t maxPayload, bool asCalls) {
  while (true) {
    const tessary::protocol::FrameScan scan = tessary::protocol::scanFrame(stream, maxPayload);
    if (scan.status == tessary::protocol::FrameStatus::tooLong) {
      if (scan.payloadSize <= maxPayload) std::abort();
      return;  // the connection closes
    }
    if (scan.status == tessary::protocol::FrameStatus::incomplete) {
      if (stream.size() >= tessary::protocol::lengthPrefix &&
          stream.size() - tessary::protocol::lengthPrefix >= scan.payloadSize)
        std::abort();
      return;
    }
    const std::span<const std::uint8_t> frame = stream.first(tessary::protocol::lengthPrefix + scan.payloadSize);
    const std::span<const std::uint8_t> payload = frame.subspan(tessary::protocol::lengthPrefix);
    if (asCalls) {
      if (const auto call = tessary::protocol::decodeCall(payload)) {
        if (!isFrame(rewrittenCall(*call), frame)) std::abort();
      }
    } else if (const auto reply = tessary::protocol::decodeReply(payload)) {
      if (!isFrame(rewrittenReply(*reply), frame)) std::abort();
    }
    stream = stream.subspan(frame.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  readStream(stream, tessary::protocol::maxCallPayload, true);
  readStream(stream, tessary::protocol::maxReplyPayload, false);
  return 0;
}
