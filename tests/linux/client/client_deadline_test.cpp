// The client library against a scripted stand-in service: every call ends by its deadline,
// and each way a call can fail is told apart.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>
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
using Clock = std::chrono::steady_clock;

// Answers no call, and holds the connection open until the client closes it.
void answerNothing(ServiceEnd& end) {
  if (!end.handshake()) return;
  end.awaitClose();
}

std::unique_ptr<HelperClient> connectTo(const FakeService& service) {
  EXPECT_TRUE(service.bound());
  auto connected = HelperClient::connect(service.path(), 2s);
  EXPECT_TRUE(connected.ok()) << connected.error().message;
  return connected.ok() ? std::move(connected.value()) : nullptr;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(ClientConnect, EachFailureSaysWhatHappened) {
  // A socket file that nobody listens on: bound, then its listener closed.
  char pattern[] = "/tmp/tessary-stale.XXXXXX";
  const std::string directory = mkdtemp(pattern);
  const std::string stale = directory + "/socket";
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  FakeService closesAtOnce([](ServiceEnd&) {});
  FakeService neverChallenges([](ServiceEnd& end) { end.awaitClose(); });
  FakeService sendsGarbage([](ServiceEnd& end) {
    end.send(protocol::encodeIntegerReply(5, 7));  // a reply where the challenge belongs
    end.awaitClose();
  });

  struct Case {
    const char* what;
    std::string path;
    ClientError error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"missing socket", directory + "/none", ClientError::noService,
       "no service at " + directory + "/none (no socket there)"},
      {"stale socket", stale, ClientError::noService,
       "no service at " + stale + " (a socket is there but nothing listens on it)"},
      {"missing directory", "/nonexistent-dir/socket", ClientError::noService,
       "no service at /nonexistent-dir/socket (no socket there)"},
      {"closed before the challenge", closesAtOnce.path(), ClientError::refused, "not admitted by the service"},
      {"no challenge in time", neverChallenges.path(), ClientError::timedOut,
       "timed out: the service did not answer within 300 ms"},
      {"something else than a challenge", sendsGarbage.path(), ClientError::protocol,
       "the service sent a reply this client cannot read"},
  };
  for (const Case& c : cases) {
    const std::size_t descriptors = openDescriptors();
    const auto start = Clock::now();
    const auto connected = HelperClient::connect(c.path, 300ms);
    ASSERT_FALSE(connected.ok()) << c.what;
    EXPECT_EQ(connected.error(), c.error) << c.what;
    EXPECT_EQ(connected.error().message, c.message) << c.what;
    EXPECT_LT(secondsSince(start), 2.0) << c.what;
    if (c.error == ClientError::timedOut) {
      EXPECT_GE(secondsSince(start), 0.3) << c.what;
    }
    // The client's socket is closed on every failure; the stand-in's end of it closes once the
    // stand-in sees the client gone.
    for (int i = 0; i < 400 && openDescriptors() != descriptors; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(openDescriptors(), descriptors) << c.what;
  }
  std::filesystem::remove_all(directory);
}

// The service admits the connection and then stops answering: each kind of call, blocking or
// with a callback, ends at its deadline with the timed-out error.
TEST(ClientDeadline, ACallToAServiceThatStopsAnsweringEndsAtItsDeadline) {
  FakeService service(answerNothing);
  auto helper = connectTo(service);
  ASSERT_TRUE(helper);
  const std::string expected = "timed out: the service did not answer within 250 ms";
  const std::vector<std::pair<const char*, std::function<std::optional<std::string>()>>> blocking = {
      {"version",
       [&]() -> std::optional<std::string> {
         auto r = helper->version(250ms);
         return r.ok() || r.error().kind != ClientError::timedOut ? std::nullopt : std::optional(r.error().message);
       }},
      {"collect",
       [&]() -> std::optional<std::string> {
         auto r = helper->collect("counters", 250ms);
         return r.ok() || r.error().kind != ClientError::timedOut ? std::nullopt : std::optional(r.error().message);
       }},
      {"uninstall",
       [&]() -> std::optional<std::string> {
         auto r = helper->uninstall(250ms);
         return r.ok() || r.error().kind != ClientError::timedOut ? std::nullopt : std::optional(r.error().message);
       }},
  };
  for (const auto& [name, call] : blocking) {
    const auto start = Clock::now();
    EXPECT_EQ(call(), expected) << name;
    EXPECT_GE(secondsSince(start), 0.25) << name;
    EXPECT_LT(secondsSince(start), 2.0) << name;
  }
  std::promise<Result<Bytes, client::Error>> callback;
  const auto start = Clock::now();
  helper->collect(
      "energy", [&](Result<Bytes, client::Error> r) { callback.set_value(std::move(r)); }, 250ms);
  auto future = callback.get_future();
  ASSERT_EQ(future.wait_for(3s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ClientError::timedOut);
  EXPECT_GE(secondsSince(start), 0.25);
}

// The reader thread waits on the socket until the earliest deadline it knows; a later call
// with an earlier deadline must still end on time.
TEST(ClientDeadline, AShorterDeadlineAfterALongerOneEndsFirst) {
  FakeService service(answerNothing);
  auto helper = connectTo(service);
  ASSERT_TRUE(helper);
  std::promise<ClientError> longCall, shortCall;
  auto longFuture = longCall.get_future();
  helper->version(
      [&](Result<std::int64_t, client::Error> r) { longCall.set_value(r.ok() ? ClientError::noData : r.error().kind); },
      5s);
  std::this_thread::sleep_for(50ms);  // the reader thread is waiting on the socket by now
  const auto start = Clock::now();
  helper->version(
      [&](Result<std::int64_t, client::Error> r) {
        shortCall.set_value(r.ok() ? ClientError::noData : r.error().kind);
      },
      200ms);
  auto shortFuture = shortCall.get_future();
  ASSERT_EQ(shortFuture.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(shortFuture.get(), ClientError::timedOut);
  EXPECT_LT(secondsSince(start), 1.5);
  EXPECT_EQ(longFuture.wait_for(0ms), std::future_status::timeout);  // still waiting
  helper.reset();                                                    // ends it: the connection closes
  EXPECT_EQ(longFuture.get(), ClientError::connectionLost);
}

// A reply that comes after its call gave up is dropped, and the next call gets its own.
TEST(ClientDeadline, ALateReplyIsDroppedAndTheConnectionStaysUsable) {
  FakeService service([](ServiceEnd& end) {
    if (!end.handshake()) return;
    std::int64_t answer = 100;
    bool first = true;
    while (const std::optional<protocol::Call> call = end.readCall(10s)) {
      if (first) std::this_thread::sleep_for(400ms);  // too late for the first call
      first = false;
      end.send(protocol::encodeIntegerReply(call->id, ++answer));
    }
  });
  auto helper = connectTo(service);
  ASSERT_TRUE(helper);
  const auto late = helper->version(100ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), ClientError::timedOut);
  const auto next = helper->version(3s);  // sent while the late reply is still on its way
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next.value(), 102);
  // The same through a callback.
  std::promise<std::int64_t> third;
  helper->version([&](Result<std::int64_t, client::Error> r) { third.set_value(r.ok() ? r.value() : -1); }, 3s);
  EXPECT_EQ(third.get_future().get(), 103);
}

TEST(ClientDeadline, AServiceThatClosesMidCallIsTold) {
  FakeService service([](ServiceEnd& end) {
    if (end.handshake()) end.readCall();
  });
  auto helper = connectTo(service);
  ASSERT_TRUE(helper);
  const auto result = helper->version(5s);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), ClientError::connectionLost);
  EXPECT_EQ(result.error().message, "the service closed the connection");
}

}  // namespace
}  // namespace tessary
