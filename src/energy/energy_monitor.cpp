#include "energy/energy_monitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "energy/report_stream.h"
#include "platform/log_format.h"
#include "platform/repeating_timer.h"

namespace tessary::energy {
namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

class EnergyMonitor::Core : public std::enable_shared_from_this<EnergyMonitor::Core> {
 public:
  Core(platform::ChildProcessLauncher& launcher, platform::Dispatch& dispatch, const platform::Uptime& uptime,
       platform::Log& log, std::string executable)
      : launcher_(launcher), dispatch_(dispatch), uptime_(uptime), log_(log), executable_(std::move(executable)) {}

  std::optional<AveragedReport> request(bool frequent) {
    std::lock_guard<std::mutex> guard(lock);
    const std::uint64_t now = uptime_.now();
    lastRequest = now;
    if (frequent) lastFrequentRequest = now;
    if (stopped) return std::nullopt;
    if (!command && !start()) return std::nullopt;
    // However long the child has been silent, nothing older than the window is served.
    trim(now);
    AveragedReport averaged = averageReports(reports, names, now);
    if (averaged.report.processes) averaged.report.packageJoules = packageJoules;
    return averaged;
  }

  // Called with `lock` held and `command` absent.
  bool start() {
    platform::ChildDescription description;
    description.executable = executable_;
    description.arguments.assign(arguments.begin(), arguments.end());
    const std::weak_ptr<Core> weak = weak_from_this();
    description.onOutput = [weak](Bytes chunk) {
      if (const std::shared_ptr<Core> core = weak.lock()) core->receive(chunk);
    };
    description.onExit = [weak](platform::SupervisedChild& child, platform::ChildTermination how) {
      child.stopReading();
      if (const std::shared_ptr<Core> core = weak.lock()) core->finished(child, how);
    };

    platform::LaunchResult launched = launcher_.launch(std::move(description));
    if (!launched) {
      platform::writeLog(log_, platform::LogLevel::error, "Cannot start powermetrics: %{public}s",
                         {launched.error().description});
      return false;
    }
    command = std::move(launched).value();
    output.clear();
    reports.clear();
    names.clear();
    lastReport = uptime_.now();
    signalPending = false;
    endAsked = EndAsked::no;
    ticker = platform::RepeatingTimer::start(dispatch_.global(platform::QualityOfService::utility),
                                             std::chrono::seconds(1), [weak] {
                                               if (const std::shared_ptr<Core> core = weak.lock()) core->tick();
                                             });
    return true;
  }

  void tick() {
    std::lock_guard<std::mutex> guard(lock);
    if (!command || endAsked == EndAsked::hung) return;
    const std::uint64_t now = uptime_.now();
    if (since(now, lastRequest) > idleLimitNanoseconds) {
      endAsked = EndAsked::idle;
      command->terminate();
      return;
    }
    if (signalPending && since(now, signalSent) >= hungAfterNanoseconds) {
      // Alive but silent: a child that does not answer 29 may not answer 15 either. A
      // warning: it is replaced at once.
      platform::writeLog(log_, platform::LogLevel::warning, hungLine);
      endAsked = EndAsked::hung;
      command->sendSignal(9);
      return;
    }
    const bool forcedSamples = reports.empty() || since(now, lastFrequentRequest) < frequentRequestNanoseconds;
    const std::uint64_t due = forcedSamples ? signalAfterNanoseconds : refreshAfterNanoseconds;
    if (!signalPending && since(now, lastReport) >= due) {
      signalPending = true;
      signalSent = now;
      command->sendSignal(sampleNowSignal);
    }
  }

  // Drops the reports that have left the window at `now`, and the names only they listed.
  void trim(std::uint64_t now) {
    while (!reports.empty() && since(now, reports.front().end) >= reportLifetimeNanoseconds) reports.pop_front();
    forgetNames();
  }

  // Keeps the readings of all reports within `maxKeptReadings`, the newest report always.
  void bound() {
    std::size_t kept = 0;
    for (const Report& report : reports) kept += report.readings.size();
    while (reports.size() > 1 && kept > maxKeptReadings) {
      kept -= reports.front().readings.size();
      reports.pop_front();
    }
    forgetNames();
  }

  void forgetNames() {
    if (reports.empty()) {
      names.clear();
    } else if (names.size() > reports.back().readings.size()) {
      names.forgetListedOnlyBefore(reports.front().end);
    }
  }

  // The output callback; the bytes were read before the lock is taken.
  void receive(const Bytes& chunk) {
    std::lock_guard<std::mutex> guard(lock);
    output.append(std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
    while (std::optional<ReportStream::Document> document = output.next()) {
      const std::uint64_t now = uptime_.now();
      std::optional<EnergySample> parsed;
      if (!document->oversized) parsed = parseEnergySampleInPlace(document->bytes);
      if (!parsed) logUnusableReport(log_);
      if (parsed) {
        Report report{since(now, parsed->elapsed), now, {}};
        report.readings.reserve(parsed->readings.size());
        for (const SampleTask& task : parsed->readings) {
          names.note(task.id, task.name, now);
          report.readings.push_back(ReportReading{task.id, task.energyImpact});
        }
        reports.push_back(std::move(report));
        if (parsed->packageJoules) packageJoules = packageJoules.value_or(0) + *parsed->packageJoules;
        trim(now);
        bound();
      }
      lastReport = now;
      signalPending = false;
    }
  }

  void finished(platform::SupervisedChild& child, platform::ChildTermination how) {
    std::lock_guard<std::mutex> guard(lock);
    if (!command || command.get() != &child) return;
    const bool endedByTermination =
        how.reason == platform::ChildTermination::Reason::uncaughtSignal && how.status == 15;
    // An end the monitor asked for is no failure, whatever the child made of the signal: the
    // idle limit, a hung child, the daemon's stop (signal 15, then 9 for a child that ignored it).
    if (!endedByTermination && endAsked == EndAsked::no && !stopped) {
      // A warning: the next request starts another child.
      platform::writeLog(log_, platform::LogLevel::warning, "powermetrics exited with %d", {std::int64_t{how.status}});
    }
    const bool restart = endAsked == EndAsked::hung && !stopped;
    command.reset();
    reports.clear();
    names.clear();
    if (ticker) ticker->cancel();
    ticker.reset();
    ended.notify_all();
    // A hung child is replaced at once: its requester is still waiting for figures.
    if (restart) start();
  }

  bool stop(std::chrono::milliseconds grace) {
    std::unique_lock<std::mutex> guard(lock);
    stopped = true;
    if (ticker) ticker->cancel();
    ticker.reset();
    if (!command) return true;
    // The end clears `command` (finished, on the platform's thread, after it has reaped).
    const std::shared_ptr<platform::SupervisedChild> child = command;
    child->terminate();
    if (ended.wait_for(guard, grace, [&] { return command != child; })) return true;
    child->sendSignal(9);
    return ended.wait_for(guard, grace, [&] { return command != child; });
  }

  // Asks a running child to end and stops the ticker; its end then finds no monitor.
  void shutDown() {
    std::lock_guard<std::mutex> guard(lock);
    if (command) command->terminate();
    command.reset();
    if (ticker) ticker->cancel();
    ticker.reset();
  }

  State state() const {
    std::lock_guard<std::mutex> guard(lock);
    State state;
    state.running = command != nullptr;
    state.childProcessIdentifier = command ? command->processIdentifier() : 0;
    state.tickerActive = ticker != nullptr;
    state.outputBytes = output.buffered();
    state.reports = reports;
    state.lastReport = lastReport;
    state.signalPending = signalPending;
    state.signalSent = signalSent;
    state.packageJoules = packageJoules;
    state.lastRequest = lastRequest;
    state.lastFrequentRequest = lastFrequentRequest;
    return state;
  }

  // A warning: one sample is lost, the child goes on.
  static void logUnusableReport(platform::Log& log) {
    platform::writeLog(log, platform::LogLevel::warning, "powermetrics report has no elapsed_ns or task list");
  }

  // Why the monitor asked the running child to end, if it did.
  enum class EndAsked { no, idle, hung };

  // The fields, all guarded by `lock`.
  mutable std::mutex lock;
  std::shared_ptr<platform::SupervisedChild> command;
  ReportStream output;
  std::deque<Report> reports;
  ReportNames names;
  std::uint64_t lastReport = 0;
  bool signalPending = false;
  std::uint64_t signalSent = 0;
  EndAsked endAsked = EndAsked::no;
  std::optional<double> packageJoules;  // summed over every report since the monitor was made
  std::uint64_t lastRequest = 0;
  std::uint64_t lastFrequentRequest = 0;
  std::unique_ptr<platform::RepeatingTimer> ticker;
  bool stopped = false;           // no child starts again
  std::condition_variable ended;  // `command` was cleared by its end

 private:
  platform::ChildProcessLauncher& launcher_;
  platform::Dispatch& dispatch_;
  const platform::Uptime& uptime_;
  platform::Log& log_;
  const std::string executable_;
};

EnergyMonitor::EnergyMonitor(platform::ChildProcessLauncher& launcher, platform::Dispatch& dispatch,
                             const platform::Uptime& uptime, platform::Log& log, std::string executable)
    : core_(std::make_shared<Core>(launcher, dispatch, uptime, log, std::move(executable))) {}

EnergyMonitor::~EnergyMonitor() { core_->shutDown(); }

std::optional<AveragedReport> EnergyMonitor::request(bool frequent) { return core_->request(frequent); }

bool EnergyMonitor::stop(std::chrono::milliseconds grace) { return core_->stop(grace); }

std::optional<EnergySample> EnergyMonitor::sample(std::string_view document, platform::Log& log) {
  std::optional<EnergySample> parsed = parseEnergySample(document);
  if (!parsed) Core::logUnusableReport(log);
  return parsed;
}

EnergyMonitor::State EnergyMonitor::state() const { return core_->state(); }

}  // namespace tessary::energy
