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

Bytes rewrittenCall(const wire::Call& call) {
  return std::visit(Overloaded{
                        [&](const wire::VersionCall&) { return wire::encodeVersionCall(call.id); },
                        [&](const wire::UninstallCall&) { return wire::encodeUninstallCall(call.id); },
                        [&](const wire::CollectCall& c) { return wire::encodeCollectCall(call.id, c.operationName); },
                        [&](const wire::ChallengeEcho& c) { return wire::encodeChallengeEcho(c.challenge); },
                    },
                    call.body);
}

Bytes rewrittenReply(const wire::ReplyFrame& reply) {
  return std::visit(Overloaded{
                        [&](const wire::IntegerResult& r) { return wire::encodeIntegerReply(reply.id, r.value); },
                        [&](const wire::BooleanResult& r) { return wire::encodeBooleanReply(reply.id, r.value); },
                        [&](const wire::CollectResult& r) { return wire::encodeCollectReply(reply.id, r.bytes); },
                        [&](const wire::Challenge& r) { return wire::encodeChallenge(r.challenge); },
                    },
                    reply.body);
}

bool isFrame(const Bytes& written, std::span<const std::uint8_t> frame) {
  return std::equal(written.begin(), written.end(), frame.begin(), frame.end());
}

// Reads frames from the front of `stream` as one side does; stops where that side would.
void readStream(std::span<const std::uint8_t> stream, std::size_t maxPayload, bool asCalls) {
  while (true) {
    const wire::FrameScan scan = wire::scanFrame(stream, maxPayload);
    if (scan.status == wire::FrameStatus::tooLong) {
      if (scan.payloadSize <= maxPayload) std::abort();
      return;  // the connection closes
    }
    if (scan.status == wire::FrameStatus::incomplete) {
      if (stream.size() >= wire::lengthPrefix && stream.size() - wire::lengthPrefix >= scan.payloadSize) std::abort();
      return;
    }
    const std::span<const std::uint8_t> frame = stream.first(wire::lengthPrefix + scan.payloadSize);
    const std::span<const std::uint8_t> payload = frame.subspan(wire::lengthPrefix);
    if (asCalls) {
      if (const auto call = wire::decodeCall(payload)) {
        if (!isFrame(rewrittenCall(*call), frame)) std::abort();
      }
    } else if (const auto reply = wire::decodeReply(payload)) {
      if (!isFrame(rewrittenReply(*reply), frame)) std::abort();
    }
    stream = stream.subspan(frame.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> stream(data, size);
  readStream(stream, wire::maxCallPayload, true);
  readStream(stream, wire::maxReplyPayload, false);
  return 0;
}
