#include "top_view.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "cli_errors.h"
#include "system/unique_fd.h"
#include "top_controls.h"
#include "top_procfs.h"
#include "top_service.h"
#include "top_terminal.h"

namespace tessary::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::atomic<int> stopSignal{0};
int wakeWriter = -1;

void wake() {
  const char byte = 0;
  [[maybe_unused]] const ssize_t written = ::write(wakeWriter, &byte, 1);
}

double secondsOf(Clock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

// The first frame's rates need a second sample; it comes after at most a second.
milliseconds primingInterval(milliseconds interval) { return std::min(interval, milliseconds(1000)); }

// A call may take a few refreshes before the view says it timed out, but never more than 10 s:
// a daemon sampling tens of thousands of processes answers well within that.
milliseconds callTimeout(milliseconds interval) {
  return std::clamp(interval * 3, milliseconds(5000), client::Timeouts::collect);
}

// After a failure the next try comes after a refresh interval, at most once a second.
milliseconds retryInterval(milliseconds interval) { return std::max(interval, milliseconds(1000)); }

struct Pipe {
  system::UniqueFd reader, writer;
};
std::optional<Pipe> wakePipe() {
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{system::UniqueFd(ends[0]), system::UniqueFd(ends[1])};
}

// Waits for the sampler's delivery, or a stop signal (nothing then).
std::optional<Delivery> awaitDelivery(Sampler& sampler, int wakeReader) {
  for (;;) {
    if (std::optional<Delivery> delivery = sampler.take()) return delivery;
    if (stopSignal != 0) return std::nullopt;
    pollfd watched{wakeReader, POLLIN, 0};
    ::poll(&watched, 1, 1000);
    char bytes[64];
    while (::read(wakeReader, bytes, sizeof bytes) > 0) {
    }
  }
}

// Sleeps until `deadline` unless a stop signal comes first; false when one came.
bool sleepUntil(Clock::time_point deadline, int wakeReader) {
  while (stopSignal == 0) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    pollfd watched{wakeReader, POLLIN, 0};
    ::poll(&watched, 1, static_cast<int>(left.count()) + 1);
    char bytes[64];
    while (::read(wakeReader, bytes, sizeof bytes) > 0) {
    }
  }
  return false;
}

class View {
 public:
  View(Sampler& sampler, std::int64_t version, const TopOptions& options, int wakeReader)
      : sampler_(sampler), options_(options), wakeReader_(wakeReader), model_(facts_), tracker_(version) {}

  // The delivery's sample into the model; true when it was one.
  bool receive(const Delivery& delivery) {
    const double now = secondsOf(Clock::now());
    if (delivery.sample) {
      model_.take(*delivery.sample);
      tracker_.answered(delivery.version, delivery.reconnected, now, delivery.sample->clock);
      return true;
    }
    tracker_.failed(*delivery.failure, now, wallClock());
    return false;
  }

  int batch() {
    sampler_.request();
    std::optional<Delivery> delivery = awaitDelivery(sampler_, wakeReader_);
    if (!delivery) return 0;
    receive(*delivery);
    if (!sleepUntil(Clock::now() + primingInterval(options_.interval), wakeReader_)) return 0;
    for (long frame = 0;; ++frame) {
      const Clock::time_point next = Clock::now() + options_.interval;
      sampler_.request();
      delivery = awaitDelivery(sampler_, wakeReader_);
      if (!delivery) return 0;
      const bool sampled = receive(*delivery);
      if (frame > 0) std::fputs("\n", stdout);
      const ServiceState state = tracker_.state(secondsOf(Clock::now()), std::nullopt, seconds());
      if (sampled) {
        model_.setService(state);
        Frame& shown = model_.frame();
        shown.header.shown = arrange(shown.rows, options_.view, {}, Glyphs::ascii).size();
        std::fputs(batchFrame(shown, options_.view, options_.width,
                              [this](const TopRow& row) { return model_.commandOf(row); })
                       .c_str(),
                   stdout);
      } else {
        // The frame says why it has no figures, and the next one tries again.
        std::fputs(("tessary top - " + wallClock() + " - " + state.text + "\n").c_str(), stdout);
      }
      if (std::fflush(stdout) != 0) return 1;
      if (options_.frames && frame + 1 >= *options_.frames) return 0;
      if (!sleepUntil(sampled ? next : Clock::now() + retryInterval(options_.interval), wakeReader_)) return 0;
    }
  }

  int interactive(const Settings& loaded, const std::string& settingsProblem, const std::optional<std::string>& path) {
    Settings started = loaded;
    if (options_.intervalGiven) started.interval = options_.interval;
    if (options_.sortGiven) started.order = options_.view.order;
    started.tree = started.tree || options_.view.tree;
    started.command = started.command || options_.view.command;
    // The convention of NO_COLOR: colour stays off for this run unless asked for.
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour != nullptr && noColour[0] != '\0') started.colour = false;
    ViewState view = options_.view;
    view.order = started.order;
    view.tree = started.tree;
    view.command = started.command;
    Controls controls(view, started, accountExists);
    interval_ = started.interval;
    long framesShown = 0;
    {
      Terminal terminal(controls.mouse(), wakeReader_);
      std::string notice = settingsProblem;
      const auto draw = [&] {
        if (controls.showingHelp()) {
          terminal.drawLines(helpLines());
          return;
        }
        const Look look{terminal.utf8() ? Glyphs::unicode : Glyphs::ascii, !controls.colour() || !terminal.colours()};
        const std::optional<Clock::time_point> busy = sampler_.busySince();
        const double now = secondsOf(Clock::now());
        model_.setService(tracker_.state(now, busy ? std::optional(now - secondsOf(*busy)) : std::nullopt, seconds()));
        // Keys redraw at once: the rows are sorted (or the tree built) again only when a sample
        // or the view changed, which matters with tens of thousands of processes.
        const Arrangement wanted{model_.generation(), controls.view(), controls.collapsedVersion(), look.glyphs};
        if (!arrangedFor_ || !(*arrangedFor_ == wanted)) {
          arranged_ = arrange(model_.frame().rows, controls.view(), controls.collapsed(), look.glyphs);
          arrangedFor_ = wanted;
        }
        controls.show(model_.frame(), arranged_);
        model_.frame().header.shown = arranged_.size();
        ScreenRequest request;
        request.width = terminal.width();
        request.height = terminal.height();
        request.detail = controls.detailOpen();
        request.status = notice.empty() ? controls.statusLine() : StyledLine().add(notice, Style::warning);
        request.look = look;
        const ScreenHooks hooks{[this](const TopRow& row) { return model_.commandOf(row); },
                                [this](const ProcessKey& key) { return model_.detailOf(key); }};
        screen_ = composeScreen(model_.frame(), arranged_, controls.view(), request, controls.selection(), hooks);
        terminal.draw(screen_, look.monochrome);
      };

      sampler_.request();
      Clock::time_point next = Clock::time_point::max();
      bool primed = false;
      draw();
      while (stopSignal == 0) {
        const Clock::time_point now = Clock::now();
        if (!sampler_.busySince() && now >= next) {
          sampler_.request();
          next = now + (tracker_.failing() ? retryInterval(interval_) : interval_);
        }
        milliseconds timeout = milliseconds(1000);  // the "waiting" notice counts seconds
        if (next != Clock::time_point::max() && !sampler_.busySince()) {
          timeout = std::min(timeout, std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1));
        }
        const TerminalEvent event = terminal.wait(std::max(timeout, milliseconds(0)));
        bool quit = false;
        switch (event.kind) {
          case TerminalEvent::Kind::wake:
          case TerminalEvent::Kind::timeout:
            if (std::optional<Delivery> delivery = sampler_.take()) {
              const bool sampled = receive(*delivery);
              if (sampled && !primed) {
                primed = true;
                next = Clock::now() + primingInterval(interval_);
              } else if (next == Clock::time_point::max()) {
                next = Clock::now() + retryInterval(interval_);
              }
              if (sampled && !model_.frame().measuring) ++framesShown;
            }
            draw();
            break;
          case TerminalEvent::Kind::key: {
            notice.clear();
            const KeyEffect effect = controls.press(event.key);
            terminal.setMouse(controls.mouse());
            if (effect == KeyEffect::quit) quit = true;
            if (effect == KeyEffect::refresh) next = Clock::now();
            if (effect == KeyEffect::interval) {
              interval_ = controls.interval();
              next = Clock::now() + interval_;
            }
            if (effect != KeyEffect::none) draw();
            break;
          }
          case TerminalEvent::Kind::mouse:
            if (controls.click(event.click, screen_) != KeyEffect::none) draw();
            break;
          case TerminalEvent::Kind::resize: draw(); break;
          case TerminalEvent::Kind::hangup: quit = true; break;
          case TerminalEvent::Kind::signal: break;
        }
        if (quit || (options_.frames && framesShown >= *options_.frames)) break;
      }
    }  // the terminal is given back before anything is written to it
    const Settings toSave = settingsToSave(loaded, started, controls.settings());
    if (path && toSave != loaded) {
      if (const Result<void> saved = saveSettings(*path, toSave); !saved) {
        std::fprintf(stderr, "tessary top: the settings were not saved: %s\n", saved.error().description.c_str());
      }
    }
    return 0;
  }

 private:
  double seconds() const { return static_cast<double>(interval_.count()) / 1000.0; }

  Sampler& sampler_;
  const TopOptions& options_;
  int wakeReader_;
  ProcfsFacts facts_;
  TopModel model_;
  ServiceTracker tracker_;
  milliseconds interval_ = options_.interval;
  struct Arrangement {
    std::uint64_t generation;
    ViewState view;
    std::uint64_t collapsedVersion;
    Glyphs glyphs;
    bool operator==(const Arrangement&) const = default;
  };
  std::vector<ArrangedRow> arranged_;
  std::optional<Arrangement> arrangedFor_;
  Screen screen_;
};

int stopped(const client::Error& failure) {
  client::Error said = failure;
  said.message = "stopped: " + failure.message;
  cli::reportFailure(said, "tessary top");
  return 1;
}

}  // namespace

int runTop(std::unique_ptr<client::HelperClient> connected, Connect connect, const TopOptions& options) {
  std::optional<Pipe> pipe = wakePipe();
  if (!pipe) {
    std::fprintf(stderr, "tessary top: cannot make a pipe\n");
    return 1;
  }
  wakeWriter = pipe->writer.get();
  // Before the terminal starts: ncurses leaves alone the signals that already have a handler.
  // Each handler writes to the pipe, so that the loop wakes whichever thread took the signal.
  struct sigaction stop {};
  stop.sa_handler = [](int signal) {
    stopSignal = signal;
    wake();
  };
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &stop, nullptr);
  struct sigaction resize {};
  resize.sa_handler = [](int) {
    Terminal::noteResize();
    wake();
  };
  sigaction(SIGWINCH, &resize, nullptr);

  const bool batch = options.batch || !isatty(STDOUT_FILENO) || !isatty(STDIN_FILENO);
  const Result<std::int64_t, client::Error> version = connected->version();
  if (!version.ok()) return stopped(version.error());
  Sampler sampler(std::move(connected), version.value(), std::move(connect), callTimeout(options.interval),
                  pipe->writer.get());
  View view(sampler, version.value(), options, pipe->reader.get());
  // A sampler thread left inside a call may still use what exit would destroy: end at once.
  const auto finish = [&sampler](int status) {
    if (!sampler.stop()) return status;
    std::fflush(nullptr);
    std::_Exit(status);
  };
  if (batch) return finish(view.batch());

  const std::optional<std::string> path = settingsPath([](const char* name) { return std::getenv(name); });
  Settings loaded;
  std::string problem;
  if (path) {
    Result<Settings> read = loadSettings(*path);
    if (read) {
      loaded = read.value();
    } else {
      problem = read.error().description + "; using the defaults";
    }
  }
  return finish(view.interactive(loaded, problem, path));
}

}  // namespace tessary::cli
