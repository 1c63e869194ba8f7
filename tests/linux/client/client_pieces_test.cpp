// A collect whose reply is handed over in pieces as it is read, against a scripted stand-in
// service: the pieces make the reply exactly, none is larger than a read buffer, and each way
// such a call can end is told apart.
#include <gtest/gtest.h>

#include <thread>

#include "client/helper_client.h"
#include "fake_service.h"

namespace tessary {
namespace {

using namespace std::chrono_literals;
using client::ClientError;
using client::HelperClient;
using testing::FakeService;
using testing::ServiceEnd;

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// How the stand-in answers the collect call.
enum class Answer { whole, inTwoSends, afterALateReply, nothing, empty, integer, cutAndClosed, stalls };

void answer(ServiceEnd& end, Answer how, const Bytes& body) {
  if (!end.handshake()) return;
  // An earlier call, answered only once the collect has been made: after its deadline.
  const std::optional<protocol::Call> earlier =
      how == Answer::afterALateReply ? end.readCall() : std::optional<protocol::Call>();
  const std::optional<protocol::Call> call = end.readCall();
  if (!call) return;
  const Bytes frame = protocol::encodeCollectReply(call->id, body);
  const Bytes firstHalf(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2));
  const Bytes secondHalf(frame.begin() + static_cast<std::ptrdiff_t>(frame.size() / 2), frame.end());
  switch (how) {
    case Answer::whole: end.send(frame); break;
    case Answer::inTwoSends:
      end.send(firstHalf);
      std::this_thread::sleep_for(50ms);
      end.send(secondHalf);
      break;
    case Answer::afterALateReply:
      if (earlier) end.send(protocol::encodeIntegerReply(earlier->id, 1));
      end.send(frame);
      break;
    case Answer::nothing: end.send(protocol::encodeCollectReply(call->id, std::nullopt)); break;
    case Answer::empty: end.send(protocol::encodeCollectReply(call->id, Bytes())); break;
    case Answer::integer: end.send(protocol::encodeIntegerReply(call->id, 5)); break;
    case Answer::cutAndClosed: end.send(firstHalf); return;
    case Answer::stalls:
      end.send(firstHalf);
      std::this_thread::sleep_for(700ms);
      end.send(secondHalf);
      break;
  }
  end.awaitClose(3s);
}

TEST(ClientPieces, TheReplyArrivesInOrderInBoundedPiecesOrTheCallSaysWhyNot) {
  const Bytes body = pattern(300 * 1024);
  struct Case {
    const char* what;
    Answer how;
    std::optional<ClientError> error;  // none: the call gives `body`, or nothing for an empty reply
    bool emptyReply = false;
  };
  const Case cases[] = {
      {"one send", Answer::whole, std::nullopt},
      {"two sends apart", Answer::inTwoSends, std::nullopt},
      {"after a late reply to an earlier call", Answer::afterALateReply, std::nullopt},
      {"an empty reply", Answer::empty, std::nullopt, true},
      {"an answer of nothing", Answer::nothing, ClientError::noData},
      {"a reply of another kind", Answer::integer, ClientError::protocol},
      {"cut, then closed", Answer::cutAndClosed, ClientError::connectionLost},
      {"stalls past the deadline", Answer::stalls, ClientError::timedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService service([&c, &body](ServiceEnd& end) { answer(end, c.how, body); });
    auto connected = HelperClient::connect(service.path(), 2s);
    ASSERT_TRUE(connected.ok()) << connected.error().message;
    HelperClient& helper = *connected.value();
    if (c.how == Answer::afterALateReply) {
      const auto late = helper.version(100ms);
      ASSERT_FALSE(late.ok());
      EXPECT_EQ(late.error(), ClientError::timedOut);
    }
    Bytes got;
    std::size_t largest = 0;
    const Result<void, client::Error> result =
        helper.collect("counters", 400ms, [&got, &largest](std::span<const std::uint8_t> piece) {
          got.insert(got.end(), piece.begin(), piece.end());
          largest = std::max(largest, piece.size());
        });
    if (c.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_LE(got.size(), body.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin())) << "what came before the fault is the reply's";
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(got, c.emptyReply ? Bytes() : body);
      EXPECT_LE(largest, 64u * 1024) << "a piece larger than the read buffer";
    }
    if (c.how == Answer::stalls) {
      // The rest of that reply is still due on the stream: the connection is not used again.
      const auto next = helper.version(1s);
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error(), ClientError::connectionLost);
    }
  }
}

}  // namespace
}  // namespace tessary
