#pragma once
// Collection at scrape time: asks the service for counters, energy and hardware, folds the
// counters into the process groups and keeps the result for the minimum interval, so that
// scrapes close together (two Prometheus servers, a retry) cost the service one collection.
// Scrapes arriving while a collection runs wait for it and share it.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "client/helper_client.h"
#include "exporter/exporter_options.h"
#include "exporter/exposition.h"
#include "exporter/metric_families.h"
#include "exporter/process_groups.h"

namespace tessary::exporter {

class Collector {
 public:
  Collector(const ExporterOptions& options, std::string socketPath, ProcessGroups::IdentityOf identityOf);

  // The exposition text of a collection at most the minimum interval old. Thread-safe.
  std::string metrics(Format format);

 private:
  enum Call { countersCall, energyCall, hardwareCall, callCount };

  void collect();
  // The open connection, or a new one when none is open.
  Result<client::HelperClient*, client::Error> connection();
  // Notes on stderr when a call starts or stops failing.
  void report(Call call, const Result<void, client::Error>& outcome);
  // Runs one call before `deadline`, reconnecting once for a connection that died.
  template <class Value, class Function>
  Result<Value, client::Error> answer(std::chrono::steady_clock::time_point deadline, Function& function);
  // The call's answer, with its duration and failure counted in its outcome.
  template <class Value, class Function>
  std::optional<Value> timed(Call call, std::chrono::steady_clock::time_point deadline, Function&& function);

  const ExporterOptions options_;
  const std::string socketPath_;
  std::mutex mutex_;
  std::unique_ptr<client::HelperClient> client_;
  ProcessGroups groups_;
  EnergyImpacts impacts_;  // of the latest collection; its room is kept for the next
  bool countersOk_ = false;
  std::optional<HardwareReading> hardware_;
  std::optional<double> packageJoules_;
  std::vector<CollectorOutcome> outcomes_;
  std::string lastErrors_[callCount];
  std::optional<std::chrono::steady_clock::time_point> collectedAt_;
  std::vector<MetricFamily> families_;
  std::optional<std::string> rendered_[2];  // by Format
};

}  // namespace tessary::exporter
