#pragma once
// The energy monitor: runs the sampler child on demand, keeps its recent reports and
// averages them for energy requests.
//
// Nothing stale is served: a reply averages only what lies within the 60 s before it, and
// the child is asked for a sample before its newest one is that old. A child that was asked
// for a sample and stays silent for three signal periods is hung: it is killed, logged once,
// and started again. An end the monitor asked for (the idle limit, a hung child, the
// daemon's stop) is no failure and is not logged.
//
// One lock guards every field. The request side, the one-second ticker, the output
// callback and the end of the child all take it; the child's bytes are read before it is
// taken and replies are written after it is released. The callbacks hold the monitor's
// state weakly and leave it alone once the monitor is gone.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "energy/energy_averaging.h"
#include "energy/energy_sample.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/supervised_child.h"
#include "platform/uptime.h"
#include "protocol/energy_report.h"

namespace tessary::energy {

class EnergyMonitor {
 public:
  using Report = MonitorReport;

  static constexpr std::string_view defaultExecutable = "/usr/bin/powermetrics";
  // The task sampler with per-process energy, a sample every 60 s, property-list output,
  // no output buffering.
  static constexpr std::array<std::string_view, 9> arguments = {
      "--samplers", "tasks", "--show-process-energy", "-i", "60000", "-f", "plist", "-b", "0"};
  static constexpr int sampleNowSignal = 29;
  static constexpr std::uint64_t idleLimitNanoseconds = 180'000'000'000;
  static constexpr std::uint64_t frequentRequestNanoseconds = 3'000'000'000;
  static constexpr std::uint64_t signalAfterNanoseconds = 5'000'000'000;
  static constexpr std::uint64_t reportLifetimeNanoseconds = 60'000'000'000;
  // Without forced samples, the child is still asked for one once its newest report is this
  // old, so that one is there before the last leaves the window.
  static constexpr std::uint64_t refreshAfterNanoseconds = 50'000'000'000;
  // Three signal periods without a document after a sample-now signal: the child is hung.
  static constexpr std::uint64_t hungAfterNanoseconds = 3 * signalAfterNanoseconds;
  // All reports together hold at most this many readings (16 bytes each); the oldest reports
  // go first, so a child that writes documents far faster than it is asked cannot make the
  // daemon hold more.
  static constexpr std::size_t maxKeptReadings = 2'000'000;

  // `dispatch` gives the utility queue for the ticker. The monitor is meant to be made once
  // and kept for the life of the process; dropping it asks a running child to end.
  EnergyMonitor(platform::ChildProcessLauncher& launcher, platform::Dispatch& dispatch, const platform::Uptime& uptime,
                platform::Log& log, std::string executable = std::string(defaultExecutable));
  ~EnergyMonitor();
  EnergyMonitor(const EnergyMonitor&) = delete;
  EnergyMonitor& operator=(const EnergyMonitor&) = delete;

  // An energy request: stamps the request times, starts the child if none runs and
  // averages the reports at hand. Nothing when the child cannot be started.
  std::optional<AveragedReport> request(bool frequent);

  // Ends the monitor's work for good, when the daemon stops: from here on no child starts
  // and requests answer nothing. A running child is asked to end (signal 15) and, if it has
  // not ended within `grace`, killed (signal 9). Returns once its end has been reported (so
  // the platform has reaped it), or false when that took another `grace` as well.
  bool stop(std::chrono::milliseconds grace);

  // Reads one document (from its first "<"); logs and gives nothing when it is unusable.
  static std::optional<EnergySample> sample(std::string_view document, platform::Log& log);

  static constexpr std::string_view hungLine = "powermetrics did not answer for 15 s; restarting it";

  // A copy of the fields, for tests and diagnostics.
  struct State {
    bool running = false;
    std::int32_t childProcessIdentifier = 0;  // 0 when none runs
    bool tickerActive = false;
    std::size_t outputBytes = 0;
    std::deque<Report> reports;
    std::uint64_t lastReport = 0;
    bool signalPending = false;
    std::uint64_t signalSent = 0;
    std::optional<double> packageJoules;
    std::uint64_t lastRequest = 0;
    std::uint64_t lastFrequentRequest = 0;
  };
  State state() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace tessary::energy
