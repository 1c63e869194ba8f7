// The real daemon binary on a real socket, through the client library, raw peers and the CLI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "client/replies.h"
#include "daemon_fixture.h"

namespace tessary::testing {
namespace {

using client::ClientError;

bool contains(const protocol::CounterSnapshot& snapshot, std::int32_t pid) {
  for (const protocol::ProcessCounters& process : snapshot.processes) {
    if (process.id == pid) return true;
  }
  return false;
}

TEST_F(DaemonTest, AnswersVersionAndEveryCollectExactlyOnce) {
  auto helper = connect();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->version().value(), 7);
  auto snapshot = client::counters(*helper);
  ASSERT_TRUE(snapshot.ok()) << client::describe(snapshot.error());
  EXPECT_TRUE(contains(snapshot.value(), getpid()));
  EXPECT_EQ(helper->collect("Counters").error(), ClientError::noData);

  // Pipelined calls of every kind: one answer per call id, none twice.
  std::mutex mutex;
  std::map<int, int> answers;
  constexpr int calls = 60;
  std::latch done(calls);
  const char* names[] = {"counters", "hardware", "bogus"};
  for (int i = 0; i < calls; ++i) {
    auto count = [&, i] {
      std::lock_guard<std::mutex> guard(mutex);
      ++answers[i];
      done.count_down();
    };
    if (i % 4 == 3) {
      helper->version([count](Result<std::int64_t, client::Error>) { count(); });
    } else {
      helper->collect(names[i % 3], [count](Result<Bytes, client::Error>) { count(); });
    }
  }
  done.wait();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(calls));
  for (const auto& [call, count] : answers) EXPECT_EQ(count, 1) << "call " << call;
}

// Another user's session and its view of the counters are tested in the sandbox, where that
// user runs the client as installed (setgid to the client group): the gate refuses any other
// user's client here (DaemonGateTest), and the installed client ignores TESSARY_SOCKET.

TEST_F(DaemonTest, BadInputClosesOnlyThatConnectionAndLeaksNothing) {
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  ASSERT_EQ(bystander->version().value(), 7);
  const std::size_t descriptors = daemonDescriptors();
  const long memory = residentKilobytes(daemon);

  Bytes truncated = protocol::encodeCollectCall(4, "counters");
  truncated.resize(truncated.size() - 3);
  Bytes badLength = protocol::encodeCollectCall(3, "hardware");
  badLength[protocol::lengthPrefix + protocol::headerSize] = 0x7f;
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"a frame over 64 KiB", frameOf(Bytes(protocol::maxCallPayload + 1, 1))},
      {"a truncated frame, then close", truncated},
      {"an unknown selector", frameOf({7, 0, 0, 0, 0, 0, 0, 0, 0x44})},
      {"a malformed argument", badLength},
      {"a collect, then close at once", protocol::encodeCollectCall(5, "counters")},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    for (int round = 0; round < 20; ++round) {
      // Under heavy load an admission is now and then refused while earlier peers of this
      // loop are still being torn down; that is not what this test is about, so such a peer
      // may try once more (a second refusal fails the test).
      auto peer = std::make_unique<RawPeer>(socketPath);
      bool through = peer->handshake();
      if (!through) {
        peer = std::make_unique<RawPeer>(socketPath);
        through = peer->handshake();
      }
      ASSERT_TRUE(through);
      // The daemon may close on an over-long frame's length alone, while the rest is still
      // being written: a failed send is then the close this case is about.
      const bool sent = peer->sendBytes(bytes);
      if (std::string_view(what) != "a frame over 64 KiB") {
        ASSERT_TRUE(sent);
      }
    }  // each peer closes here, whatever the daemon made of its bytes
    EXPECT_EQ(bystander->version().value(), 7);
    EXPECT_TRUE(eventually([&] { return daemonDescriptors() == descriptors; }, std::chrono::seconds(20)))
        << daemonDescriptors() << " descriptors, " << descriptors << " before";
  }
  // Memory settles near where it was (allocator caches and thread stacks aside).
#ifndef TESSARY_E2E_SANITIZED
  EXPECT_LT(residentKilobytes(daemon), memory + 8 * 1024);
#else
  (void)memory;
#endif
}

TEST_F(DaemonTest, AClientThatNeverReadsIsClosedWhileOthersAreServed) {
  auto bystander = connect();
  ASSERT_TRUE(bystander);
  const std::size_t descriptors = daemonDescriptors();
  RawPeer hog(socketPath);
  ASSERT_TRUE(hog.handshake());
  const Bytes call = protocol::encodeCollectCall(8, "counters");  // large replies, never read
  // Enough replies to overflow the socket and the daemon's output bound.
  for (int i = 0; i < 300; ++i) {
    if (send(hog.fd(), call.data(), call.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
  }
  EXPECT_EQ(bystander->version().value(), 7);
  // Without reading a byte, the hog sees the daemon hang up once its replies stall. (Draining
  // first would keep a slow, sanitizer build from ever stalling.)
  pollfd hangup{hog.fd(), POLLRDHUP, 0};
  EXPECT_EQ(poll(&hangup, 1, 120'000), 1);
  EXPECT_NE(hangup.revents & (POLLRDHUP | POLLHUP), 0);
  EXPECT_TRUE(eventually([&] { return daemonDescriptors() == descriptors; }, std::chrono::seconds(20)));
  // The replies that were in the socket come first, then the end.
  EXPECT_TRUE(hog.closedByPeer(std::chrono::seconds(20)));
  EXPECT_EQ(bystander->version().value(), 7);
}

TEST_F(DaemonTest, SixtyFourConnectionsOfAThousandCallsAreAllAnsweredOnce) {
  const long memoryBefore = residentKilobytes(daemon);
  constexpr int connections = 64, calls = 1000;
  std::atomic<int> answered{0}, wrong{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      // This is about every call being answered exactly once, not about how soon: the
      // deadlines are generous, so a loaded or sanitized run does not turn slowness into loss.
      constexpr auto patient = std::chrono::seconds(60);
      auto helper = client::HelperClient::connect(socketPath, patient);
      if (!helper.ok()) {
        wrong += calls;
        return;
      }
      std::latch done(calls);
      for (int i = 0; i < calls; ++i) {
        auto note = [&](bool good) {
          good ? ++answered : ++wrong;
          done.count_down();
        };
        if (i % 10 == 9) {
          helper.value()->collect(
              "none", [note](Result<Bytes, client::Error> r) { note(!r.ok() && r.error() == ClientError::noData); },
              patient);
        } else {
          helper.value()->version([note](Result<std::int64_t, client::Error> r) { note(r.ok() && r.value() == 7); },
                                  patient);
        }
      }
      done.wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, connections * calls);
  EXPECT_EQ(wrong, 0);
  auto helper = connect();
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->version().value(), 7);
#ifndef TESSARY_E2E_SANITIZED
  EXPECT_TRUE(eventually([&] { return residentKilobytes(daemon) < memoryBefore + 16 * 1024; }))
      << residentKilobytes(daemon) << " kB after, " << memoryBefore << " kB before";
#else
  (void)memoryBefore;
#endif
}

TEST_F(DaemonTest, TheCliExitStatusSaysWhatHappened) {
  char output[] = "/tmp/tessary-e2e-cli-XXXXXX";
  const int fd = mkstemp(output);
  ASSERT_GE(fd, 0);
  close(fd);
  auto run = [&](std::vector<std::string> arguments, const std::string& socket) {
    setenv("TESSARY_SOCKET", socket.c_str(), 1);
    arguments.insert(arguments.begin(), TESSARY_E2E_CLI);
    const int status = waitExit(spawnProgram(arguments, output));
    std::ifstream in(output);
    return std::pair(status, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  };
  EXPECT_EQ(run({"version"}, socketPath), std::pair(0, std::string("7\n")));
  EXPECT_EQ(run({"version"}, socketPath + ".missing").first, 1);
  EXPECT_EQ(run({"counters", "--json", "--raw"}, socketPath).first, 2);
  EXPECT_EQ(run({"frobnicate"}, socketPath).first, 2);
  EXPECT_EQ(run({"hardware", "--loud"}, socketPath).first, 2);
  const auto help = run({"counters", "--help"}, socketPath);
  EXPECT_EQ(help.first, 0);
  EXPECT_NE(help.second.find("two snapshots"), std::string::npos);
  // The hardware reply is passed through unchanged: exactly what the library gets, and a
  // newline after it.
  auto helper = connect();
  ASSERT_TRUE(helper);
  const auto hardware = helper->collect("hardware");
  const auto cli = run({"hardware"}, socketPath);
  if (hardware.ok()) {
    EXPECT_EQ(cli, std::pair(0, std::string(hardware.value().begin(), hardware.value().end()) + "\n"));
  } else {
    EXPECT_EQ(cli, std::pair(3, std::string()));
  }
  const auto raw = run({"counters", "--raw"}, socketPath);
  EXPECT_EQ(raw.first, 0);
  EXPECT_TRUE(client::readCounters(Bytes(raw.second.begin(), raw.second.end())));
  std::filesystem::remove(output);
}

}  // namespace
}  // namespace tessary::testing
