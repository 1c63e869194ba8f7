// The signed client of the flood benchmark: argv[2] times, connects to argv[1], makes one
// version call and closes; prints each round trip (connect, admission, handshake and call)
// in microseconds, one per line, or "failed".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "client/helper_client.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long count = std::atol(argv[2]);
  for (long i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto connected = tessary::client::HelperClient::connect(argv[1], std::chrono::seconds(5));
    std::string_view why;
    bool answered = false;
    if (!connected.ok()) {
      why = tessary::client::describe(connected.error());
    } else if (auto version = connected.value()->version(); !version.ok()) {
      why = tessary::client::describe(version.error());
    } else {
      answered = true;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    if (answered) {
      std::printf("%lld\n", static_cast<long long>(elapsed.count()));
    } else {
      std::printf("failed %.*s\n", static_cast<int>(why.size()), why.data());
    }
  }
  return 0;
}
