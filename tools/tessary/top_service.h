#pragma once
// How the service is doing, as the title line says it: answering, being waited for, failed
// and being reconnected, or back after a restart.
#include <cstdint>
#include <optional>
#include <string>

#include "client/client_error.h"
#include "top_header.h"

namespace tessary::cli {

class ServiceTracker {
 public:
  explicit ServiceTracker(std::int64_t version) : version_(version) {}

  // A sample came, at `now` (seconds on any steady clock), `clock` the time of day.
  void answered(std::int64_t version, bool reconnected, double now, const std::string& clock);
  void failed(const client::Error& error, double now, const std::string& clock);

  // `busyFor`: how long the sample under way has been waiting for the service.
  ServiceState state(double now, std::optional<double> busyFor, double interval) const;
  bool failing() const { return failure_.has_value(); }

 private:
  struct Failure {
    client::ClientError kind;
    std::string message;
    std::string since;  // the time of day of the first failure in a row
    int tries = 0;
  };
  std::int64_t version_;
  bool answeredOnce_ = false;
  std::optional<Failure> failure_;
  std::optional<double> reconnectedAt_;
  std::string reconnectedClock_;
};

// Seconds a reconnection stays noted in the title line.
inline constexpr double reconnectionNoticeSeconds = 10;

}  // namespace tessary::cli
