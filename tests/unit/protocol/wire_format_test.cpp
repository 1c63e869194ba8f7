// The bytes on the wire, written out: both sides of the channel and every client built
// against another version read exactly these.
#include "protocol/wire_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tessary::protocol {
namespace {

// A payload of `id`'s header with `code`, then `rest`. Written byte by byte here rather than
// with the helpers the encoders use, so that the test does not share their faults.
Bytes payload(std::uint64_t id, std::uint8_t code, const Bytes& rest = {}) {
  Bytes out;
  // The id takes 8 bytes, least significant first: 0x0102030405060708 gives 08 07 06 05 04 03 02
  // 01. With the code after it, the header is 9 bytes long.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  out.push_back(code);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The whole frame of a payload: its length, least significant byte first, then the payload.
Bytes framed(const Bytes& body) {
  // The two upper length bytes are fixed at 0, so this holds for bodies of up to 65535 bytes. The
  // long reply further down is therefore compared by its prefix alone.
  Bytes out = {static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8), 0, 0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result is a view that owns nothing, so the frame must live as long as the view is used.
std::span<const std::uint8_t> payloadOf(const Bytes& frame) { return std::span(frame).subspan(lengthPrefix); }

TEST(WireFormat, EachFrameHasTheDocumentedBytes) {
  const std::uint64_t id = 0x0102030405060708;
  // Code 0x82 means no result and 0x83 a result, even one of no bytes, which keeps nullopt and
  // empty Bytes apart on the wire. The integer -2 is sent as 8 bytes of two's complement, FE
  // first. Both handshake frames carry id 0 and code 0x7F.
  const struct {
    const char* what;
    Bytes frame, expected;
  } cases[] = {
      {"version", encodeVersionCall(id), framed(payload(id, 0x01))},
      {"collect", encodeCollectCall(5, "ab"), framed(payload(5, 0x02, {2, 0, 0, 0, 'a', 'b'}))},
      {"uninstall", encodeUninstallCall(6), framed(payload(6, 0x03))},
      {"challenge", encodeChallenge(Bytes{0xAA, 0xBB}), framed(payload(0, 0x7F, {0xAA, 0xBB}))},
      {"empty challenge", encodeChallengeEcho({}), framed(payload(0, 0x7F))},
      {"integer", encodeIntegerReply(7, -2),
       framed(payload(7, 0x81, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}))},
      {"nothing", encodeCollectReply(8, std::nullopt), framed(payload(8, 0x82))},
      {"empty bytes", encodeCollectReply(8, Bytes{}), framed(payload(8, 0x83))},
      {"bytes", encodeCollectReply(8, Bytes{9, 9}), framed(payload(8, 0x83, {9, 9}))},
      {"boolean", encodeBooleanReply(9, true), framed(payload(9, 0x84, {1}))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.what;
  // A long reply's length takes every byte of the prefix.
  const Bytes big = encodeCollectReply(1, Bytes(0x01020304 - headerSize, 0));
  // The prefix counts the header and the data but not itself, which is why the header size is
  // taken off the data to get a payload of exactly 0x01020304 bytes.
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
}

TEST(WireFormat, DecodesWhatItEncodes) {
  // The encoded frame is a temporary that ends with this statement, so the name checked below has
  // to be held by the decoded call itself.
  const auto collect = decodeCall(payloadOf(encodeCollectCall(3, "energy")));
  ASSERT_TRUE(collect);
  EXPECT_EQ(collect->id, 3u);
  EXPECT_EQ(std::get<CollectCall>(collect->body).operationName, "energy");
  const auto echo = decodeCall(payloadOf(encodeChallengeEcho(Bytes{1, 2})));
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::get<ChallengeEcho>(echo->body).challenge, (Bytes{1, 2}));
  // A collect reply's bytes, whether decoded from the payload or moved out of the whole frame.
  for (const Reply& bytes : {Reply(Bytes{9, 8, 7}), Reply(Bytes{}), Reply(std::nullopt)}) {
    const Bytes frame = encodeCollectReply(6, bytes);
    const auto fromPayload = decodeReply(payloadOf(frame));
    // This form takes the whole frame, prefix included, and is given a copy so that the original
    // stays intact.
    const auto fromFrame = decodeReply(Bytes(frame));
    ASSERT_TRUE(fromPayload && fromFrame);
    EXPECT_EQ(fromFrame->id, 6u);
    EXPECT_EQ(std::get<CollectResult>(fromFrame->body).bytes, bytes);
    EXPECT_EQ(std::get<CollectResult>(fromPayload->body).bytes, bytes);
  }
  const auto integer = decodeReply(payloadOf(encodeIntegerReply(4, -5)));
  ASSERT_TRUE(integer);
  EXPECT_EQ(integer->id, 4u);
  EXPECT_EQ(std::get<IntegerResult>(integer->body).value, -5);
  const Bytes handshake = encodeChallenge(Bytes{7});
  const auto challenge = platform::handshakeChallenge(payloadOf(handshake));
  ASSERT_TRUE(challenge);
  EXPECT_EQ(Bytes(challenge->begin(), challenge->end()), Bytes{7});
}

TEST(WireFormat, RefusesEveryMalformedPayload) {
  // Id 0 and code 0x7F belong together, so either one without the other is refused. A name must
  // fill exactly what its 4-byte length announces: 3 announced with 2 present fails, and so does 1
  // announced with 2 present. C0 AF is an overlong form of a slash, which UTF-8 forbids.
  const struct {
    const char* what;
    Bytes payload;
  } calls[] = {
      {"shorter than a header", Bytes(8, 0)},
      {"a call with the handshake's id", payload(0, 0x01)},
      {"a handshake with a call's id", payload(1, 0x7F)},
      {"an unknown code", payload(1, 0x04)},
      {"a reply code as a call", payload(1, 0x81)},
      {"trailing bytes", payload(1, 0x01, {0})},
      {"a name shorter than announced", payload(1, 0x02, {3, 0, 0, 0, 'a', 'b'})},
      {"a name longer than announced", payload(1, 0x02, {1, 0, 0, 0, 'a', 'b'})},
      {"no name length", payload(1, 0x02, {1, 0, 0})},
      {"a name that is not UTF-8", payload(1, 0x02, {2, 0, 0, 0, 0xC0, 0xAF})},
      {"a challenge too long", payload(0, 0x7F, Bytes(maxChallenge + 1, 1))},
  };
  for (const auto& c : calls) EXPECT_FALSE(decodeCall(c.payload)) << c.what;
  // The limit itself is allowed; refusal starts one byte above it.
  EXPECT_TRUE(decodeCall(payload(0, 0x7F, Bytes(maxChallenge, 1))));

  // The code fixes the size of these results: 8 bytes for an integer, one byte of 0 or 1 for a
  // boolean, and none at all for 0x82.
  const struct {
    const char* what;
    Bytes payload;
  } replies[] = {
      {"shorter than a header", Bytes(8, 0)},
      {"an integer of 7 bytes", payload(1, 0x81, Bytes(7, 0))},
      {"a boolean of 2 bytes", payload(1, 0x84, {1, 0})},
      {"a boolean that is neither", payload(1, 0x84, {2})},
      {"nothing with bytes", payload(1, 0x82, {0})},
      {"a call code as a reply", payload(1, 0x01)},
      {"a challenge with a call's id", payload(3, 0x7F)},
  };
  for (const auto& c : replies) {
    EXPECT_FALSE(decodeReply(c.payload)) << c.what;
    Bytes frame(lengthPrefix, 0);  // the whole-frame form refuses the same
    frame.insert(frame.end(), c.payload.begin(), c.payload.end());
    EXPECT_FALSE(decodeReply(std::move(frame))) << c.what;
  }
  EXPECT_FALSE(decodeReply(payload(0, 0x83, {1, 2}))) << "bytes with the handshake's id";
  EXPECT_FALSE(decodeReply(Bytes(encodeCollectReply(0, Bytes{1, 2})))) << "bytes with the handshake's id";
  // A challenge needs id 0, code 0x7F and at most maxChallenge bytes. These three checks break one
  // condition each.
  EXPECT_FALSE(platform::handshakeChallenge(payload(1, 0x7F)));
  EXPECT_FALSE(platform::handshakeChallenge(payload(0, 0x7E)));
  EXPECT_FALSE(platform::handshakeChallenge(payload(0, 0x7F, Bytes(maxChallenge + 1, 1))));
}

}  // namespace
}  // namespace tessary::protocol
