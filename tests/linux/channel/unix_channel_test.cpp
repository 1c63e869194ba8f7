// The channel on a real socket in this process: the listener, the delegate, sessions, the
// client library and hand-driven peers.
#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "client/helper_client.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/unix_listener.h"
#include "raw_peer.h"
#include "service/listener.h"

namespace tessary {
namespace {

namespace os = platform::linux_os;
using client::ClientError;
using client::HelperClient;
using testing::eventually;
using testing::frameOf;
using testing::openDescriptors;
using testing::openSockets;
using testing::RawPeer;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Answers with its name's bytes; "slow" measurements wait until released. As a shared
// measurement, one run counts once and records each of its users.
class TestMeasurement final : public service::Measurement, public service::SharedMeasurement {
 public:
  explicit TestMeasurement(std::string answer, bool slow = false) : answer_(std::move(answer)), slow_(slow) {}
  Reply measure(const service::MeasurementRequest& request) override {
    const std::uint32_t users[] = {request.userID};
    record(users);
    return bytesOf(answer_);
  }
  std::unique_ptr<Run> run(std::span<const std::uint32_t> userIDs) override {
    record(userIDs);
    return std::make_unique<FixedRun>(bytesOf(answer_));
  }
  void release() {
    std::lock_guard<std::mutex> guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool waitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return started_ >= count; });
  }
  bool waitFinished(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ >= count; });
  }
  std::vector<std::uint32_t> userIDs() {
    std::lock_guard<std::mutex> guard(mutex_);
    return userIDs_;
  }

 private:
  class FixedRun final : public Run {
   public:
    explicit FixedRun(Bytes answer) : answer_(std::move(answer)) {}
    Reply replyFor(std::uint32_t) override { return answer_; }

   private:
    const Bytes answer_;
  };
  void record(std::span<const std::uint32_t> users) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      userIDs_.insert(userIDs_.end(), users.begin(), users.end());
      ++started_;
      changed_.notify_all();
      if (slow_) changed_.wait(lock, [&] { return released_; });
      ++finished_;
    }
    changed_.notify_all();
  }

  std::string answer_;
  bool slow_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int started_ = 0, finished_ = 0;
  std::vector<std::uint32_t> userIDs_;
};

// Records what the gate saw and lets a test decide.
class TestGate final : public platform::ConnectionGate {
 public:
  platform::Admission admit(const platform::AdmissionRequest& request) override {
    std::unique_lock<std::mutex> lock(mutex_);
    requests.push_back(request);
    if (holdFor.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(holdFor);
      lock.lock();
    }
    return {admit_, challenge, frameCheck};
  }
  std::chrono::milliseconds admissionDeadline() const override { return deadline; }

  std::mutex mutex_;
  std::vector<platform::AdmissionRequest> requests;
  bool admit_ = true;
  Bytes challenge;
  std::shared_ptr<platform::FrameCheck> frameCheck;
  std::chrono::milliseconds holdFor{0};
  std::chrono::milliseconds deadline{2000};
};

class RecordingFrameCheck final : public platform::FrameCheck {
 public:
  bool check(std::span<const platform::PeerCredentials> senders, std::span<const std::uint8_t>) override {
    std::lock_guard<std::mutex> guard(mutex);
    seen.emplace_back(senders.begin(), senders.end());
    return pass;
  }
  std::mutex mutex;
  std::vector<std::vector<platform::PeerCredentials>> seen;
  bool pass = true;
};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessary-channel-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    chmod(directory.c_str(), 0755);
    path = directory + "/service";
  }
  void TearDown() override {
    // The channel goes first, so that no channel thread hands work to a queue being torn
    // down; the queue then runs what it still holds (its replies find their connections gone).
    listener.reset();
    collectQueue.reset();
    std::filesystem::remove_all(directory);
  }

  void start(os::ChannelOptions options = {}) {
    options.writeStallTimeout = std::chrono::milliseconds(300);
    // These tests are about the channel: no call of theirs meets the per-user bound.
    collectQueue = std::make_unique<service::CollectQueue>(*dispatch, service::CollectSettings{.perUser = 1u << 20});
    context = std::make_unique<service::SessionContext>(service::SessionContext{*collectQueue, table});
    delegate = std::make_unique<service::Listener>(*context, requirement);
    os::ListenerResult result = os::makeUnixListener(path, gate, options);
    ASSERT_TRUE(result) << result.error().description;
    listener = std::move(result).value();
    listener->setDelegate(delegate.get());
    listener->resume();
  }

  std::unique_ptr<HelperClient> connect() {
    auto connected = HelperClient::connect(path);
    EXPECT_TRUE(connected.ok()) << client::describe(connected.error());
    return connected.ok() ? std::move(connected.value()) : nullptr;
  }

  std::string directory, path;
  const std::string requirement =
      protocol::HelperService::codeSigningRequirement("com.example.client", protocol::HelperService::team);
  TestMeasurement counters{"counters-bytes"};
  TestMeasurement hardware{"hardware-bytes", /*slow=*/true};
  service::MeasurementTable table{&counters, nullptr, &hardware};
  TestGate gate;
  std::unique_ptr<platform::Dispatch> dispatch = os::makeAsioDispatch();
  std::unique_ptr<service::CollectQueue> collectQueue;
  std::unique_ptr<service::SessionContext> context;
  std::unique_ptr<service::Listener> delegate;
  std::unique_ptr<platform::ServiceListener> listener;
};

TEST_F(ChannelTest, AnswersTheThreeCallsThroughTheClientLibrary) {
  start();
  auto helper = connect();
  ASSERT_TRUE(helper);
  auto version = helper->version();
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version.value(), 7);
  auto collected = helper->collect("counters");
  ASSERT_TRUE(collected.ok());
  EXPECT_EQ(collected.value(), bytesOf("counters-bytes"));
  EXPECT_EQ(counters.userIDs(), std::vector<std::uint32_t>{geteuid()});
  for (const char* name : {"energy", "bogus", ""}) {
    auto nothing = helper->collect(name);
    ASSERT_FALSE(nothing.ok()) << name;
    EXPECT_EQ(nothing.error(), ClientError::noData);
  }
  auto uninstalled = helper->uninstall();  // no uninstaller in this table
  ASSERT_TRUE(uninstalled.ok());
  EXPECT_FALSE(uninstalled.value());
  // The gate saw the requirement text the delegate set, and the kernel's view of the peer.
  ASSERT_EQ(gate.requests.size(), 1u);
  EXPECT_EQ(gate.requests[0].requirement, requirement);
  EXPECT_EQ(gate.requests[0].peer.userID, geteuid());
  EXPECT_EQ(gate.requests[0].peer.pid, getpid());
}

TEST_F(ChannelTest, RepliesComeInTheOrderTheyAreReady) {
  start();
  auto helper = connect();
  ASSERT_TRUE(helper);
  std::promise<Bytes> slow, fast;
  helper->collect("hardware", [&](Result<Bytes, client::Error> r) { slow.set_value(r.ok() ? r.value() : Bytes{}); });
  ASSERT_TRUE(hardware.waitStarted(1));
  helper->collect("counters", [&](Result<Bytes, client::Error> r) { fast.set_value(r.ok() ? r.value() : Bytes{}); });
  // Version answers at once while a collect is still running.
  EXPECT_EQ(helper->version().value(), 7);
  EXPECT_EQ(fast.get_future().get(), bytesOf("counters-bytes"));
  auto slowAnswer = slow.get_future();
  EXPECT_EQ(slowAnswer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  hardware.release();
  EXPECT_EQ(slowAnswer.get(), bytesOf("hardware-bytes"));
}

TEST_F(ChannelTest, BadInputClosesOnlyThatConnection) {
  start();
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  const std::size_t baseline = openDescriptors();

  Bytes tooLong = frameOf(Bytes(protocol::maxCallPayload + 1, 0));
  Bytes truncated = protocol::encodeVersionCall(5);
  truncated.pop_back();
  Bytes unknownSelector = frameOf({1, 0, 0, 0, 0, 0, 0, 0, 0x09});
  Bytes lengthMismatch = protocol::encodeCollectCall(3, "counters");
  lengthMismatch[protocol::lengthPrefix + protocol::headerSize] = 9;  // announces 9 name bytes, has 8
  Bytes notUtf8 = protocol::encodeCollectCall(3,
                                              "coun\xff"
                                              "ers");
  Bytes trailing = frameOf({1, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00});
  Bytes shortHeader = frameOf({1, 0, 0});
  Bytes secondEcho = protocol::encodeChallengeEcho({});
  Bytes replyCode = frameOf({1, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* what;
    Bytes bytes;
    bool closeAfterSending;
    // The channel may close on a frame's length alone, while the rest is still being written.
    bool mayCloseWhileSending = false;
  };
  const Case cases[] = {
      {"a frame over 64 KiB", tooLong, false, true},
      {"only the length of a huge frame", Bytes{0xff, 0xff, 0xff, 0xff}, false},
      {"a truncated frame, then close", truncated, true},
      {"an unknown selector", unknownSelector, false},
      {"a name length that does not match", lengthMismatch, false},
      {"a name that is not UTF-8", notUtf8, false},
      {"an argument-less call with an argument", trailing, false},
      {"a payload shorter than its header", shortHeader, false},
      {"a second echo", secondEcho, false},
      {"a reply sent as a call", replyCode, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      RawPeer peer(path);
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(peer.handshake());
      const bool sent = peer.sendBytes(c.bytes);
      if (!sent) {
        EXPECT_TRUE(c.mayCloseWhileSending) << "the send failed";
      } else if (c.closeAfterSending) {
        peer.closeNow();
      } else {
        EXPECT_TRUE(peer.closedByPeer());
      }
    }
    EXPECT_EQ(bystander->version().value(), 7);
    EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; })) << openDescriptors() << " vs " << baseline;
  }
  EXPECT_EQ(counters.userIDs().size(), 0u) << "no malformed call reached a measurement";
}

TEST_F(ChannelTest, AnythingButTheEchoAsFirstFrameIsRefusedUndelivered) {
  gate.challenge = bytesOf("a fresh challenge");
  start();
  {
    RawPeer early(path);
    // A call queued before the challenge: never delivered, the connection closed.
    ASSERT_TRUE(early.sendBytes(protocol::encodeCollectCall(1, "counters")));
    EXPECT_TRUE(early.closedByPeer());
  }
  {
    RawPeer wrongEcho(path);
    ASSERT_TRUE(wrongEcho.readFrame());
    ASSERT_TRUE(wrongEcho.sendBytes(protocol::encodeChallengeEcho(bytesOf("another challenge"))));
    wrongEcho.sendBytes(protocol::encodeCollectCall(2, "counters"));  // may meet a closed socket already
    EXPECT_TRUE(wrongEcho.closedByPeer());
  }
  EXPECT_TRUE(counters.userIDs().empty());
  // The library echoes what it got and is served.
  auto helper = connect();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->collect("counters").value(), bytesOf("counters-bytes"));
}

TEST_F(ChannelTest, ARefusingGateClosesWithoutDeliveringAnything) {
  gate.admit_ = false;
  start();
  auto refused = HelperClient::connect(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ClientError::refused);
  EXPECT_EQ(client::describe(refused.error()), "not admitted by the service");
}

TEST_F(ChannelTest, AGateThatMissesItsDeadlineRefuses) {
  gate.holdFor = std::chrono::milliseconds(600);
  gate.deadline = std::chrono::milliseconds(100);
  start();
  RawPeer peer(path);
  ASSERT_TRUE(peer.sendBytes(protocol::encodeVersionCall(1)));
  EXPECT_TRUE(peer.closedByPeer(std::chrono::seconds(2)));
}

TEST_F(ChannelTest, APeerThatNeverEchoesIsClosedAtTheDeadline) {
  gate.deadline = std::chrono::milliseconds(200);
  start();
  RawPeer peer(path);
  ASSERT_TRUE(peer.readFrame());  // the challenge, left unanswered
  EXPECT_TRUE(peer.closedByPeer(std::chrono::seconds(2)));
}

TEST_F(ChannelTest, TheFrameCheckSeesTheKernelsCredentialsForEveryFrame) {
  auto check = std::make_shared<RecordingFrameCheck>();
  gate.frameCheck = check;
  start();
  auto helper = connect();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->version().value(), 7);
  EXPECT_EQ(helper->collect("counters").value(), bytesOf("counters-bytes"));
  {
    std::lock_guard<std::mutex> guard(check->mutex);
    ASSERT_EQ(check->seen.size(), 3u);  // the echo and two calls
    for (const auto& senders : check->seen) {
      ASSERT_EQ(senders.size(), 1u);
      EXPECT_EQ(senders[0].pid, getpid());
      EXPECT_EQ(senders[0].userID, getuid());
    }
    check->pass = false;
  }
  auto refused = helper->version();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), ClientError::connectionLost);
}

TEST_F(ChannelTest, ACollectOutlivesItsConnectionAndItsReplyIsDropped) {
  start();
  // The collect queues are made on first use and stay: they are nobody's connection. The
  // level is taken once the service has closed its end of that first connection too.
  const std::size_t listening = openSockets();
  ASSERT_EQ(connect()->collect("counters").value(), bytesOf("counters-bytes"));
  ASSERT_TRUE(eventually([&] { return openSockets() == listening; }));
  const std::size_t baseline = openDescriptors();
  {
    auto helper = connect();
    ASSERT_TRUE(helper);
    helper->collect("hardware", [](Result<Bytes, client::Error>) {});
    ASSERT_TRUE(hardware.waitStarted(1));
  }  // the client goes while its measurement runs
  EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }));
  hardware.release();
  EXPECT_TRUE(hardware.waitFinished(1));
  auto next = connect();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version().value(), 7);
}

TEST_F(ChannelTest, AClientThatNeverReadsIsClosedAndOthersAreServed) {
  os::ChannelOptions options;
  options.outputHighWater = 64 * 1024;
  start(options);
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  const std::size_t baseline = openDescriptors();
  {
    RawPeer hog(path);
    ASSERT_TRUE(hog.handshake());
    // Version calls without reading a single reply, until the socket takes no more.
    const Bytes call = protocol::encodeVersionCall(9);
    std::size_t sent = 0;
    while (sent < 64 * 1024 * 1024) {
      const ssize_t n = send(hog.fd(), call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      // Closed by the daemon already (it may get there first on a loaded machine).
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      // Full for now: the daemon may still be reading. Stop once it has stopped for good.
      pollfd writable{hog.fd(), POLLOUT, 0};
      if (poll(&writable, 1, 200) <= 0 || (writable.revents & (POLLERR | POLLHUP)) != 0) break;
    }
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(bystander->version().value(), 7);
    // The hog's own end stays open here; the daemon's end goes.
    EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline + 1; })) << "the hog is closed";
    EXPECT_TRUE(hog.closedByPeer());
  }
  EXPECT_EQ(bystander->version().value(), 7);
}

TEST_F(ChannelTest, AConnectionPausedOnItsCallsInFlightResumesAndAnswersAll) {
  os::ChannelOptions options;
  options.maxCallsInFlight = 4;
  start(options);
  auto helper = connect();
  ASSERT_TRUE(helper);
  constexpr int calls = 20;
  std::atomic<int> answered{0};
  std::latch done(calls);
  for (int i = 0; i < calls; ++i) {
    helper->collect("hardware", [&](Result<Bytes, client::Error> r) {
      if (r.ok() && r.value() == bytesOf("hardware-bytes")) ++answered;
      done.count_down();
    });
  }
  // One of the user's measurements runs at a time; the other calls in flight wait their turn.
  ASSERT_TRUE(hardware.waitStarted(1));
  // Paused with nothing but its own calls in flight: it must stay open meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hardware.release();
  done.wait();
  EXPECT_EQ(answered, calls);
  EXPECT_EQ(helper->version().value(), 7);
}

TEST_F(ChannelTest, ManyConnectionsEachGetEveryAnswerOnce) {
  start();
  constexpr int connections = 16, calls = 200;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      auto helper = HelperClient::connect(path);
      if (!helper.ok()) {
        wrong += calls;
        return;
      }
      std::latch done(calls);
      for (int i = 0; i < calls; ++i) {
        auto check = [&](bool good) {
          good ? ++answered : ++wrong;
          done.count_down();
        };
        if (i % 2 == 0) {
          helper.value()->version([check](Result<std::int64_t, client::Error> r) { check(r.ok() && r.value() == 7); });
        } else {
          helper.value()->collect("counters", [check](Result<Bytes, client::Error> r) {
            check(r.ok() && r.value() == bytesOf("counters-bytes"));
          });
        }
      }
      done.wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, connections * calls);
  EXPECT_EQ(wrong, 0);
}

// Each open connection costs the heap only its own state: an idle one must not hold a
// read buffer of a whole chunk (64 KiB), which hundreds of connections would multiply.
TEST_F(ChannelTest, IdleConnectionsHoldNoReadBuffer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps no glibc heap figures";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator keeps no glibc heap figures";
#endif
#endif
  os::ChannelOptions options;
  options.maxConnectionsPerUser = 200;
  start(options);
  {
    RawPeer warm(path);  // the channel's first connection makes its shared parts
    ASSERT_TRUE(warm.handshake());
    ASSERT_TRUE(warm.sendBytes(protocol::encodeVersionCall(1)));
    ASSERT_TRUE(warm.readReply().has_value());
  }
  constexpr std::size_t connections = 100;
  const std::size_t before = mallinfo2().uordblks;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (std::size_t i = 0; i < connections; ++i) {
    peers.push_back(std::make_unique<RawPeer>(path));
    ASSERT_TRUE(peers.back()->handshake());
    // An answered call shows that the connection has read and handled its frames.
    ASSERT_TRUE(peers.back()->sendBytes(protocol::encodeVersionCall(1)));
    ASSERT_TRUE(peers.back()->readReply().has_value());
  }
  const std::size_t held = mallinfo2().uordblks - before;
  EXPECT_LT(held / connections, std::size_t{16 * 1024}) << held << " heap bytes for " << connections << " connections";
}

// At accept, one user's connections are bounded: the one over the bound is closed at once,
// without a handshake, while another user is served; a slot freed is taken again.
TEST_F(ChannelTest, OneUsersConnectionsAreBoundedAtAcceptWhileAnotherUserIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "connects as a second user: needs root";
  os::ChannelOptions options;
  options.maxConnectionsPerUser = 4;
  start(options);
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<RawPeer>(path));
    ASSERT_TRUE(peers.back()->handshake()) << i;
  }
  RawPeer over(path);
  ASSERT_TRUE(over.connected());
  EXPECT_TRUE(over.closedByPeer());

  // Another user (nobody, in a child) still gets through and is answered.
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    RawPeer other(path);
    if (!other.handshake() || !other.sendBytes(protocol::encodeVersionCall(1))) _exit(3);
    _exit(other.readReply().has_value() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  peers.pop_back();
  // The freed slot: the daemon notices the close once it reads, so try for a while.
  bool accepted = false;
  for (int i = 0; i < 50 && !accepted; ++i) {
    RawPeer again(path);
    accepted = again.handshake();
    if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(accepted);
}

// A blocking call made while nothing else is outstanding reads the socket itself; replies it
// meets for other calls still reach their callbacks on the reader thread, and other
// callers are answered meanwhile.
TEST_F(ChannelTest, ABlockingCallThatReadsItselfPassesOtherRepliesOn) {
  start();
  auto helper = connect();
  ASSERT_TRUE(helper);
  std::promise<Bytes> slowAnswer;
  std::thread blocked([&] {
    auto slow = helper->collect("hardware");
    slowAnswer.set_value(slow.ok() ? slow.value() : Bytes{});
  });
  const std::thread::id blockedThread = blocked.get_id();
  ASSERT_TRUE(hardware.waitStarted(1));
  std::promise<std::pair<Bytes, std::thread::id>> fast;
  helper->collect("counters", [&](Result<Bytes, client::Error> r) {
    fast.set_value({r.ok() ? r.value() : Bytes{}, std::this_thread::get_id()});
  });
  auto fastAnswer = fast.get_future();
  ASSERT_EQ(fastAnswer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [bytes, callbackThread] = fastAnswer.get();
  EXPECT_EQ(bytes, bytesOf("counters-bytes"));
  EXPECT_NE(callbackThread, blockedThread) << "a callback ran on a blocking caller's thread";
  EXPECT_NE(callbackThread, std::this_thread::get_id());
  EXPECT_EQ(helper->version().value(), 7);  // a second blocking caller, answered the same way
  auto slow = slowAnswer.get_future();
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  hardware.release();
  EXPECT_EQ(slow.get(), bytesOf("hardware-bytes"));
  blocked.join();
  EXPECT_EQ(helper->version().value(), 7);
}

// The connection ends while a blocking caller holds the socket: it and every callback
// still outstanding learn that the connection is gone, and later calls fail at once.
TEST_F(ChannelTest, ALostConnectionFailsTheReadingCallerAndEveryCallback) {
  auto check = std::make_shared<RecordingFrameCheck>();
  gate.frameCheck = check;
  start();
  auto helper = connect();
  ASSERT_TRUE(helper);
  std::promise<Result<Bytes, client::Error>> blockedResult;
  std::thread blocked([&] { blockedResult.set_value(helper->collect("hardware")); });
  ASSERT_TRUE(hardware.waitStarted(1));
  {
    std::lock_guard<std::mutex> guard(check->mutex);
    check->pass = false;  // the next frame closes the connection
  }
  std::promise<Result<std::int64_t, client::Error>> callback;
  helper->version([&](Result<std::int64_t, client::Error> r) { callback.set_value(r); });
  auto callbackResult = callback.get_future().get();
  ASSERT_FALSE(callbackResult.ok());
  EXPECT_EQ(callbackResult.error(), ClientError::connectionLost);
  auto reading = blockedResult.get_future().get();
  ASSERT_FALSE(reading.ok());
  EXPECT_EQ(reading.error(), ClientError::connectionLost);
  blocked.join();
  auto later = helper->version();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), ClientError::connectionLost);
  hardware.release();
  EXPECT_TRUE(hardware.waitFinished(1));
}

}  // namespace
}  // namespace tessary
