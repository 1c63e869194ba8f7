#include "collector.h"

#include <unordered_map>

#include "client/replies.h"

namespace tessary::exporter {
namespace {

using protocol::EnergyReport;
using protocol::ProcessReading;

using Clock = std::chrono::steady_clock;

constexpr auto connectTimeout = std::chrono::seconds(2);

bool endsConnection(client::ClientError error) { return error != client::ClientError::noData; }

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

Collector::Collector(const ExporterOptions& options, std::string socketPath, ProcessGroups::IdentityOf identityOf)
    : options_(options),
      socketPath_(std::move(socketPath)),
      groups_(GroupSettings{static_cast<std::uint64_t>(std::chrono::nanoseconds(options.groupRetention).count()),
                            options.maxGroups, options.foldKernelThreads},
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

client::HelperClient* Collector::connection() {
  if (!client_) {
    auto connected = client::HelperClient::connect(socketPath_, connectTimeout);
    if (connected.ok()) client_ = std::move(connected.value());
  }
  return client_.get();
}

void Collector::noteFailure(client::ClientError error) {
  if (endsConnection(error)) client_.reset();
}

template <class Value, class Function>
std::optional<Value> Collector::timed(Call call, Function&& function) {
  CollectorOutcome& outcome = outcomes_[call];
  const Clock::time_point begin = Clock::now();
  std::optional<Value> value;
  // A connection kept from an earlier scrape may have died with a restarted service: one
  // fresh connection is tried before the call counts as failed.
  for (int attempt = 0; attempt < 2 && !value; ++attempt) {
    const bool reused = client_ != nullptr;
    client::HelperClient* helper = connection();
    if (helper == nullptr) break;
    client::Result<Value> result = function(*helper);
    if (result.ok()) {
      value = std::move(result.value());
      break;
    }
    noteFailure(result.error());
    if (!reused || !endsConnection(result.error())) break;
  }
  outcome.durationSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
  outcome.success = value.has_value();
  if (!value) ++outcome.errorsTotal;
  return value;
}

void Collector::collect() {
  auto snapshot = timed<CounterSnapshot>(countersCall, [](client::HelperClient& helper) { return client::counters(helper); });
  const bool frequent = options_.energyFrequent;
  auto energy = timed<EnergyReport>(energyCall, [frequent](client::HelperClient& helper) {
    return client::energy(helper, frequent);
  });
  hardware_ = timed<HardwareReading>(hardwareCall, [](client::HelperClient& helper) { return client::hardware(helper); });

  countersOk_ = snapshot.has_value();
  if (snapshot) {
    std::unordered_map<std::int32_t, double> impacts;
    if (energy && energy->processes) {
      for (const ProcessReading& reading : *energy->processes) {
        if (reading.energyImpact) impacts[reading.id] = *reading.energyImpact;
      }
    }
    groups_.update(std::move(*snapshot), impacts, wallSeconds());
  }
  families_ = buildFamilies(CollectionView{countersOk_ ? &groups_ : nullptr, options_.topProcesses, options_.createdSamples, hardware_, outcomes_});
}

}  // namespace tessary::exporter
