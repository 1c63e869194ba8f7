#include "top_view.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "cli_errors.h"
#include "client/rates.h"
#include "client/replies.h"
#include "process_owners.h"
#include "top_controls.h"
#include "top_terminal.h"

namespace tessary::cli {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> stopSignal{0};

std::string wallClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// A failure that ends the view: the service is gone or no longer answers.
bool ends(client::ClientError error) {
  return error == client::ClientError::connectionLost || error == client::ClientError::timedOut ||
         error == client::ClientError::protocol;
}

// The three calls of one refresh, turned into what the screen shows.
class Sampler {
 public:
  Sampler(client::HelperClient& helper, std::int64_t version) : helper_(helper), version_(version) {}

  // Nothing but the failure that ends the view, when there is one.
  std::optional<client::Error> sample(Measurements& out) {
    Result<protocol::CounterSnapshot, client::Error> counters = client::counters(helper_);
    if (!counters.ok()) return counters.error();
    // "energyFrequent": a live view wants fresh samples, which that request asks for.
    const Result<protocol::EnergyReport, client::Error> energy = client::energy(helper_, true);
    if (!energy.ok() && ends(energy.error().kind)) return energy.error();
    const Result<protocol::HardwareReading, client::Error> hardware = client::hardware(helper_);
    if (!hardware.ok() && ends(hardware.error().kind)) return hardware.error();

    out.clock = wallClock();
    out.serviceVersion = version_;
    out.measuring = !previous_;
    out.rows.clear();
    std::optional<protocol::EnergyReport> report = energy.ok() ? std::optional(energy.value()) : std::nullopt;
    if (previous_) {
      out.rows = joinRows(client::rates(*previous_, counters.value()), report,
                          [this](std::int32_t pid) { return owners_.of(pid); });
    }
    previous_ = std::move(counters.value());
    out.energy = energyText(energy);
    out.temperature = temperatureText(hardware);
    return std::nullopt;
  }

 private:
  static std::string energyText(const Result<protocol::EnergyReport, client::Error>& energy) {
    if (!energy.ok()) return energy.error().message;
    if (!energy.value().processes) return "no report yet";
    char text[64];
    std::snprintf(text, sizeof text, "averaged over the last %.0f s", energy.value().seconds.value_or(0));
    return text;
  }

  static std::string temperatureText(const Result<protocol::HardwareReading, client::Error>& hardware) {
    if (!hardware.ok()) return hardware.error().message;
    const std::optional<protocol::CPUTemperature>& t = hardware.value().temperature();
    if (!t) return "not available";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f C (%s sensor)", t->celsius(), t->proximity() ? "proximity" : "die");
    return text;
  }

  client::HelperClient& helper_;
  std::int64_t version_;
  std::optional<protocol::CounterSnapshot> previous_;
  ProcessOwners owners_;
};

// The first frame's rates need a second sample; it comes after at most a second.
std::chrono::milliseconds primingInterval(const TopOptions& options) {
  return std::min(options.interval, std::chrono::milliseconds(1000));
}

// Sleeps until `deadline` unless a stop signal comes first; false when one came.
bool sleepUntil(Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    if (stopSignal != 0) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50)));
  }
  return stopSignal == 0;
}

int stopped(const client::Error& failure) {
  client::Error said = failure;
  said.message = "stopped: " + failure.message;
  cli::reportFailure(said, "tessary top");
  return 1;
}

int runBatch(Sampler& sampler, const TopOptions& options) {
  Measurements measurements;
  if (auto failure = sampler.sample(measurements)) return stopped(*failure);
  if (!sleepUntil(Clock::now() + primingInterval(options))) return 0;
  for (long frame = 0;; ++frame) {
    const Clock::time_point next = Clock::now() + options.interval;
    if (auto failure = sampler.sample(measurements)) return stopped(*failure);
    if (frame > 0) std::fputs("\n", stdout);
    std::fputs(batchFrame(measurements, options.view, options.width).c_str(), stdout);
    if (std::fflush(stdout) != 0) return 1;
    if (options.frames && frame + 1 >= *options.frames) return 0;
    if (!sleepUntil(next)) return 0;
  }
}

int runInteractive(Sampler& sampler, const TopOptions& options) {
  Controls controls(options.view);
  Measurements measurements;
  std::optional<client::Error> failure;
  {
    Terminal terminal;
    const auto draw = [&] {
      if (controls.showingHelp()) {
        terminal.drawLines(helpLines());
        return;
      }
      const std::size_t room = terminal.height() > 5 ? terminal.height() - 5 : 0;
      terminal.draw(composeScreen(measurements, controls.view(), terminal.width(), room, controls.statusLine()),
                    controls.view().order.key);
    };
    failure = sampler.sample(measurements);
    Clock::time_point next = Clock::now() + primingInterval(options);
    long frames = 0;
    while (!failure) {
      draw();
      if (options.frames && frames >= *options.frames) break;
      // Keys until the next refresh; each one redraws at once with the figures at hand.
      bool quit = false;
      while (!quit && Clock::now() < next && stopSignal == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        const std::optional<int> key = terminal.nextKey(left + std::chrono::milliseconds(1));
        if (!key) continue;
        if (*key == keyResize) {
          draw();
          continue;
        }
        switch (controls.press(*key)) {
          case KeyEffect::quit: quit = true; break;
          case KeyEffect::redraw: draw(); break;
          case KeyEffect::refresh: next = Clock::now(); break;
          case KeyEffect::none: break;
        }
      }
      if (quit || stopSignal != 0) break;
      next = Clock::now() + options.interval;
      failure = sampler.sample(measurements);
      if (!measurements.measuring) ++frames;
    }
  }  // the terminal is given back before anything is written to it
  return failure ? stopped(*failure) : 0;
}

}  // namespace

int runTop(client::HelperClient& helper, const TopOptions& options) {
  // Before the terminal starts: ncurses leaves alone the signals that already have a handler.
  struct sigaction action{};
  action.sa_handler = [](int signal) { stopSignal = signal; };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);

  const Result<std::int64_t, client::Error> version = helper.version();
  if (!version.ok()) return stopped(version.error());
  Sampler sampler(helper, version.value());
  const bool batch = options.batch || !isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO);
  return batch ? runBatch(sampler, options) : runInteractive(sampler, options);
}

}  // namespace tessary::cli
