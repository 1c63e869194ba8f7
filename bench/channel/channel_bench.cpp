// The round trip of `version` through the client library and the socket, against a bare echo
// over a Unix socket pair in this same binary, and calls per second over 64 connections.
//   build/bench/channel/channel_bench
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
#include "service/code_signing_requirement.h"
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

// One thread echoes 21-byte messages (a version reply's size) back over a socket pair.
Spread bareEcho(int rounds) {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  std::thread echo([fd = pair[1], rounds] {
    char buffer[64];
    for (int i = 0; i < rounds; ++i) {
      const ssize_t n = recv(fd, buffer, 17, MSG_WAITALL);
      if (n <= 0) return;
      send(fd, buffer, 21, MSG_NOSIGNAL);
    }
  });
  std::vector<double> samples;
  char buffer[64] = {};
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    send(pair[0], buffer, 17, MSG_NOSIGNAL);
    recv(pair[0], buffer, 21, MSG_WAITALL);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  echo.join();
  close(pair[0]);
  close(pair[1]);
  return spreadOf(samples);
}

}  // namespace

int main() {
  using namespace tessary;
  namespace os = platform::linux_os;
  char pattern[] = "/tmp/tessary-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  chmod(pattern, 0755);
  const std::string path = std::string(pattern) + "/service";

  auto dispatch = os::makeAsioDispatch();
  CollectQueue collectQueue(*dispatch);
  const MeasurementTable measurements{};
  Listener delegate(SessionContext{collectQueue, measurements, nullptr},
                    HelperService::codeSigningRequirement("bench", HelperService::team));
  auto gate = os::makePassThroughGate();
  os::ListenerResult created = os::makeUnixListener(path, *gate);
  if (!created.listener) {
    std::fprintf(stderr, "%s\n", created.error.c_str());
    return 1;
  }
  created.listener->setDelegate(&delegate);
  created.listener->resume();

  constexpr int rounds = 10000;
  const Spread echo = bareEcho(rounds);
  auto helper = client::HelperClient::connect(path);
  if (!helper.ok()) return 1;
  std::vector<double> samples;
  for (int i = 0; i < 200; ++i) helper.value()->version();  // warm up
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    helper.value()->version();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const Spread version = spreadOf(samples);
  std::printf("round trip over %d calls       median     p99\n", rounds);
  std::printf("  bare echo (socket pair)    %7.1f us %7.1f us\n", echo.median, echo.p99);
  std::printf("  version via client library %7.1f us %7.1f us\n", version.median, version.p99);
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
