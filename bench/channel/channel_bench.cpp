// The round trip of `version` through the client library and the socket, against a bare echo
// over a Unix socket pair in this same binary, and calls per second over 64 connections.
//   build-bench/bench/channel/tessary-channel-bench (scripts/bench channel)
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "client/helper_client.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/unix_listener.h"
#include "service/listener.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Spread {
  double median, p99;  // microseconds
};

Spread spreadOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// One thread echoes 17-byte messages (a version call's size) with 21 bytes (its reply's)
// over a socket pair: the floor any round trip over a Unix socket pays.
class BareEcho {
 public:
  BareEcho() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, pair_);
    echo_ = std::thread([fd = pair_[1]] {
      char buffer[64];
      while (recv(fd, buffer, 17, MSG_WAITALL) == 17) send(fd, buffer, 21, MSG_NOSIGNAL);
    });
  }
  ~BareEcho() {
    shutdown(pair_[0], SHUT_RDWR);
    echo_.join();
    close(pair_[0]);
    close(pair_[1]);
  }
  void roundTrip() {
    char buffer[64] = {};
    send(pair_[0], buffer, 17, MSG_NOSIGNAL);
    recv(pair_[0], buffer, 21, MSG_WAITALL);
  }

 private:
  int pair_[2];
  std::thread echo_;
};

}  // namespace

int main() {
  using namespace tessary;
  namespace os = platform::linux_os;
  char pattern[] = "/tmp/tessary-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  chmod(pattern, 0755);
  const std::string path = std::string(pattern) + "/service";

  auto dispatch = os::makeAsioDispatch();
  service::CollectQueue collectQueue(*dispatch);
  const service::MeasurementTable measurements{};
  service::Listener delegate(service::SessionContext{collectQueue, measurements, nullptr},
                    protocol::HelperService::codeSigningRequirement("bench", protocol::HelperService::team));
  auto gate = platform::makePassThroughGate();
  os::ListenerResult created = os::makeUnixListener(path, *gate);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().description.c_str());
    return 1;
  }
  created.value()->setDelegate(&delegate);
  created.value()->resume();

  // Echo and version take turns in blocks, so that a change in the machine's load while
  // this runs weighs on both alike.
  constexpr int rounds = 10000, blocks = 20;
  BareEcho bareEcho;
  auto helper = client::HelperClient::connect(path);
  if (!helper.ok()) return 1;
  for (int i = 0; i < 200; ++i) {  // warm up
    bareEcho.roundTrip();
    (void)helper.value()->version();
  }
  std::vector<double> echoSamples, versionSamples;
  int answered7 = 0;
  for (int block = 0; block < blocks; ++block) {
    for (int i = 0; i < rounds / blocks; ++i) {
      const auto start = Clock::now();
      bareEcho.roundTrip();
      echoSamples.push_back(microsecondsSince(start));
    }
    for (int i = 0; i < rounds / blocks; ++i) {
      const auto start = Clock::now();
      const auto version = helper.value()->version();
      versionSamples.push_back(microsecondsSince(start));
      if (version.ok() && version.value() == 7) ++answered7;
    }
  }
  const Spread echo = spreadOf(echoSamples);
  const Spread version = spreadOf(versionSamples);
  std::printf("round trip over %d calls each     median     p99\n", rounds);
  std::printf("  bare echo (socket pair)    %7.1f us %7.1f us\n", echo.median, echo.p99);
  std::printf("  version via client library %7.1f us %7.1f us   (%d answered 7)\n", version.median, version.p99,
              answered7);
  std::printf("  ratio version/echo         %7.2fx   %7.2fx   (target: median at most 2x)\n",
              version.median / echo.median, version.p99 / echo.p99);

  constexpr int connections = 64, calls = 1000;
  std::vector<std::unique_ptr<client::HelperClient>> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(std::move(client::HelperClient::connect(path).value()));
  std::atomic<int> answered{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&answered, &client] {
      std::latch done(calls);
      for (int i = 0; i < calls; ++i) {
        client->version([&](client::Result<std::int64_t> r) {
          if (r.ok()) ++answered;
          done.count_down();
        });
      }
      done.wait();
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d connections x %d pipelined version calls: %d answered, %.0f calls/s\n", connections, calls,
              answered.load(), answered / seconds);
  std::printf("  against the one-connection blocking rate:  %.2fx\n", (answered / seconds) / (1e6 / version.median));
  clients.clear();
  std::filesystem::remove_all(pattern);
  return 0;
}
