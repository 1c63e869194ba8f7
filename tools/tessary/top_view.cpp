#include "top_view.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "cli_output.h"
#include "client/rates.h"
#include "client/replies.h"

namespace tessary::cli {
namespace {

std::atomic<bool> interrupted{false};

// Raw keys, no echo, alternate screen; restored on every way out.
class Terminal {
 public:
  Terminal() {
    interactive_ = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_) == 0;
    if (interactive_) {
      termios raw = saved_;
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    }
    std::fputs("\x1b[?1049h\x1b[?25l", stdout);
  }
  ~Terminal() {
    std::fputs("\x1b[?25h\x1b[?1049l", stdout);
    std::fflush(stdout);
    if (interactive_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  std::size_t rows() const {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
  }

 private:
  termios saved_{};
  bool interactive_ = false;
};

// Waits up to `timeout` for a key; true when it was q.
bool quitPressed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (interrupted) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, static_cast<int>(left.count()));
    if (ready > 0) {
      char key = 0;
      const ssize_t count = read(STDIN_FILENO, &key, 1);
      if (count == 0) return false;  // stdin at its end: keep refreshing until interrupted
      if (count == 1 && (key == 'q' || key == 'Q')) return true;
    }
  }
}

std::string userOf(std::int32_t pid) {
  struct stat info{};
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0) return "?";
  if (const passwd* entry = getpwuid(info.st_uid)) return entry->pw_name;
  return std::to_string(info.st_uid);
}

std::string hardwareLine(const client::Result<protocol::HardwareReading>& reading) {
  if (!reading.ok()) return "CPU temperature: " + std::string(client::describe(reading.error()));
  if (!reading.value().temperature()) return "CPU temperature: not available";
  char line[96];
  const protocol::CPUTemperature& t = *reading.value().temperature();
  std::snprintf(line, sizeof line, "CPU temperature: %.1f C (%s sensor)", t.celsius(), t.proximity() ? "proximity" : "die");
  return line;
}

std::string energyLines(const client::Result<protocol::EnergyReport>& report, std::size_t count) {
  if (!report.ok()) return "Energy impact: " + std::string(client::describe(report.error())) + "\n";
  if (!report.value().processes) return "Energy impact: no samples yet\n";
  std::vector<protocol::ProcessReading> readings = *report.value().processes;
  std::stable_sort(readings.begin(), readings.end(), [](const protocol::ProcessReading& a, const protocol::ProcessReading& b) {
    return a.energyImpact.value_or(0) > b.energyImpact.value_or(0);
  });
  char line[128];
  std::snprintf(line, sizeof line, "Energy impact over %.0f s:", report.value().seconds.value_or(0));
  std::string out = line;
  for (std::size_t i = 0; i < readings.size() && i < count; ++i) {
    std::snprintf(line, sizeof line, "  %s(%d) %.1f", readings[i].name.substr(0, 20).c_str(), readings[i].id,
                  readings[i].energyImpact.value_or(0));
    out += line;
  }
  return out + "\n";
}

}  // namespace

bool runTop(client::HelperClient& helper) {
  struct sigaction action{};
  action.sa_handler = [](int) { interrupted = true; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const client::Result<std::int64_t> version = helper.version();
  if (!version.ok()) return false;
  Terminal terminal;
  std::optional<protocol::CounterSnapshot> previous;
  for (;;) {
    client::Result<protocol::CounterSnapshot> counters = client::counters(helper);
    const client::Result<protocol::EnergyReport> energy = client::energy(helper, false);
    const client::Result<protocol::HardwareReading> hardware = client::hardware(helper);
    if (!counters.ok() && counters.error() == client::ClientError::connectionLost) return false;

    std::string screen = "\x1b[H\x1b[2J";
    screen += "tessary top - service version " + std::to_string(version.value()) + " - q quits\n";
    screen += hardwareLine(hardware) + "\n";
    screen += energyLines(energy, 4);
    if (!counters.ok()) {
      screen += "Counters: " + std::string(client::describe(counters.error())) + "\n";
    } else if (!previous) {
      screen += "Counters: measuring...\n";
    } else {
      std::vector<Row> rows;
      for (client::ProcessRate& rate : client::rates(*previous, counters.value())) {
        std::string user = userOf(rate.id);
        rows.push_back({std::move(rate), std::move(user)});
      }
      const std::size_t room = terminal.rows() > 6 ? terminal.rows() - 6 : 1;
      screen += formatTable(std::move(rows), room);
    }
    if (counters.ok()) previous = std::move(counters.value());
    std::fputs(screen.c_str(), stdout);
    std::fflush(stdout);
    if (quitPressed(std::chrono::seconds(1))) return true;
  }
}

}  // namespace tessary::cli
