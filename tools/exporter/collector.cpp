#include "collector.h"

#include <algorithm>
#include <cstdio>

#include "client/replies.h"

namespace tessary::exporter {
namespace {

using protocol::EnergyReport;
using protocol::ProcessReading;

using Clock = std::chrono::steady_clock;

using std::chrono::milliseconds;

// One collection answers within this, so that a scrape with Prometheus's default 10 s timeout
// gets the calls that did answer, and the others marked failed, rather than nothing at all.
constexpr milliseconds collectionBudget{9000};
constexpr milliseconds connectTimeout{2000};
constexpr milliseconds shortestCallTimeout{100};

// After these the connection may be gone; after an answer of nothing or a missed deadline
// it is still usable.
bool endsConnection(const client::Error& error) {
  return error.kind != client::ClientError::noData && error.kind != client::ClientError::timedOut;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Collector::Collector(const ExporterOptions& options, std::string socketPath, ProcessGroups::IdentityOf identityOf)
    : options_(options),
      socketPath_(std::move(socketPath)),
      groups_(GroupSettings{static_cast<std::uint64_t>(std::chrono::nanoseconds(options.groupRetention).count()),
                            options.maxGroups, options.foldKernelThreads, options.topProcesses},
              std::move(identityOf)),
      outcomes_{{"counters"}, {"energy"}, {"hardware"}} {}

std::string Collector::metrics(Format format) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  if (!collectedAt_ || now - *collectedAt_ >= options_.minimumInterval) {
    collect();
    collectedAt_ = Clock::now();
    rendered_[0].reset();
    rendered_[1].reset();
  }
  std::optional<std::string>& rendered = rendered_[static_cast<int>(format)];
  if (!rendered) rendered = render(families_, format);
  return *rendered;
}

Result<client::HelperClient*, client::Error> Collector::connection() {
  if (!client_) {
    auto connected = client::HelperClient::connect(socketPath_, connectTimeout);
    if (!connected) return connected.error();
    client_ = std::move(connected).value();
  }
  return client_.get();
}

void Collector::report(Call call, const Result<void, client::Error>& outcome) {
  // One line when a call starts failing or fails differently, not one per scrape.
  const std::string error = outcome ? std::string() : describe(outcome.error());
  std::string& last = lastErrors_[call];
  if (error != last && !error.empty()) {
    std::fprintf(stderr, "tessary-exporter: %s: %s\n", outcomes_[call].name.c_str(), error.c_str());
  }
  if (error.empty() && !last.empty())
    std::fprintf(stderr, "tessary-exporter: %s: answered again\n", outcomes_[call].name.c_str());
  last = error;
}

template <class Value, class Function>
Result<Value, client::Error> Collector::answer(Clock::time_point deadline, Function& function) {
  // A connection kept from an earlier scrape may have died with a restarted service: one
  // fresh connection is tried before the call counts as failed.
  for (;;) {
    const bool reused = client_ != nullptr;
    Result<client::HelperClient*, client::Error> helper = connection();
    if (!helper) return helper.error();
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    Result<Value, client::Error> result = function(*helper.value(), std::max(left, shortestCallTimeout));
    if (result || !endsConnection(result.error())) return result;
    client_.reset();
    if (!reused) return result;
  }
}

template <class Value, class Function>
std::optional<Value> Collector::timed(Call call, Clock::time_point deadline, Function&& function) {
  CollectorOutcome& outcome = outcomes_[call];
  const Clock::time_point begin = Clock::now();
  Result<Value, client::Error> result = answer<Value>(deadline, function);
  outcome.durationSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  outcome.success = result.ok();
  if (!result) ++outcome.errorsTotal;
  report(call, result ? Result<void, client::Error>() : result.error());
  if (!result) return std::nullopt;
  return std::move(result).value();
}

void Collector::collect() {
  const Clock::time_point deadline = Clock::now() + collectionBudget;
  // One reply at a time, each given up before the next is asked for: the energy report is
  // read one process at a time and kept only as the impacts it gives; the counters reply is
  // folded into the groups record by record as its bytes arrive. A decoded copy of every
  // process is never made.
  packageJoules_.reset();
  {
    const bool frequent = options_.energyFrequent;
    EnergyImpacts& impacts = impacts_;
    auto energy = timed<EnergyReport>(
        energyCall, deadline, [frequent, &impacts](client::HelperClient& helper, milliseconds timeout) {
          impacts.clear();
          return client::energy(helper, frequent, timeout, [&impacts](ProcessReading&& reading) {
            if (reading.energyImpact) impacts.add(reading.id, *reading.energyImpact);
          });
        });
    if (energy) packageJoules_ = energy->packageJoules;
    if (!energy) impacts_.clear();  // what a report that did not read gave before it failed
    impacts_.seal();
  }
  // Folded as it is read (a fresh fold for each attempt), so the reply is never held whole.
  const std::optional<bool> folded =
      timed<bool>(countersCall, deadline, [this](client::HelperClient& helper, milliseconds timeout) {
        ProcessGroups::Fold fold = groups_.beginUpdate(impacts_, wallSeconds());
        bool readable = true;
        const Result<void, client::Error> read = helper.collect(
            "counters", timeout,
            [&fold, &readable](std::span<const std::uint8_t> piece) { readable = readable && fold.add(piece); });
        if (!read) return Result<bool, client::Error>(read.error());
        return Result<bool, client::Error>(readable && fold.finish());
      });
  countersOk_ = folded.value_or(false);
  if (folded && !countersOk_) {
    // Bytes that are not a snapshot: a fault of the conversation, as the client library
    // treats it, so the connection goes too.
    CollectorOutcome& outcome = outcomes_[countersCall];
    outcome.success = false;
    ++outcome.errorsTotal;
    report(countersCall, client::Error(client::ClientError::protocol));
    client_.reset();
  }
  hardware_ = timed<HardwareReading>(hardwareCall, deadline, [](client::HelperClient& helper, milliseconds timeout) {
    return client::hardware(helper, timeout);
  });
  families_ = buildFamilies(CollectionView{countersOk_ ? &groups_ : nullptr, options_.topProcesses,
                                           options_.createdSamples, hardware_, outcomes_, packageJoules_});
}

}  // namespace tessary::exporter
