// top_processes.cpp: the five processes busiest on CPU over one second, with their owners,
// through the C++ API of libtessary-client (find_package(TessaryClient), Tessary::client).
#include <pwd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <tessary/client.hpp>
#include <thread>

namespace {

// Process names are chosen by whoever runs the process: control bytes, a newline or an
// escape sequence among them, are written as '?' so that a name cannot move the terminal or
// start a line of its own.
std::string printable(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

int fail(const tessary::sdk::Error& error) {
  std::fprintf(stderr, "top_processes: %s\n", error.message().c_str());
  return 1;
}

std::string ownerName(const tessary::sdk::Rate& rate) {
  if (!rate.ownerUid) return "?";
  if (const passwd* account = getpwuid(*rate.ownerUid)) return account->pw_name;
  return std::to_string(*rate.ownerUid);
}

}  // namespace

int main() {
  auto client = tessary::sdk::Client::connect();
  if (!client) return fail(client.error());
  auto first = client.value().counters();
  if (!first) return fail(first.error());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto second = client.value().counters();
  if (!second) return fail(second.error());
  auto rates = tessary::sdk::rates(first.value(), second.value());
  if (!rates) return fail(rates.error());

  std::vector<tessary::sdk::Rate> busiest = std::move(rates).value();
  std::stable_sort(busiest.begin(), busiest.end(),
                   [](const auto& a, const auto& b) { return a.cpuPercent.value_or(-1) > b.cpuPercent.value_or(-1); });
  if (busiest.size() > 5) busiest.resize(5);

  std::printf("%7s %-12s %6s %12s  %s\n", "PID", "USER", "CPU%", "FOOTPRINT", "NAME");
  for (const tessary::sdk::Rate& rate : busiest) {
    std::printf("%7d %-12s %6.1f %12llu  %s\n", static_cast<int>(rate.pid), ownerName(rate).c_str(),
                rate.cpuPercent.value_or(0), static_cast<unsigned long long>(rate.footprintBytes.value_or(0)),
                printable(rate.executableName.value_or(rate.name)).c_str());
  }
  return 0;
}
