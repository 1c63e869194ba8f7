#include "top_service.h"

#include <algorithm>
#include <cmath>

namespace tessary::cli {

void ServiceTracker::answered(std::int64_t version, bool reconnected, double now, const std::string& clock) {
  version_ = version;
  answeredOnce_ = true;
  failure_.reset();
  if (reconnected) {
    reconnectedAt_ = now;
    reconnectedClock_ = clock;
  }
}

void ServiceTracker::failed(const client::Error& error, double, const std::string& clock) {
  if (!failure_ || failure_->kind != error.kind) {
    failure_ = Failure{error.kind, error.message, clock, 0};
  }
  failure_->message = error.message;
  ++failure_->tries;
}

ServiceState ServiceTracker::state(double now, std::optional<double> busyFor, double interval) const {
  const std::string version = "service version " + std::to_string(version_);
  if (failure_) {
    const std::string again = failure_->kind == client::ClientError::timedOut ? "asking again" : "reconnecting";
    std::string text = failure_->message + " at " + failure_->since + " - " + again;
    if (failure_->tries > 1) text += " (" + std::to_string(failure_->tries) + " tries)";
    return {ServiceState::Kind::failing, text};
  }
  // Waiting longer than a refresh or two is worth saying; a slow daemon is not a dead one.
  if (busyFor && *busyFor >= std::max(2.0, 1.5 * interval)) {
    return {ServiceState::Kind::notice,
            "waiting " + std::to_string(static_cast<long>(std::floor(*busyFor))) + " s for the service"};
  }
  if (reconnectedAt_ && now - *reconnectedAt_ < reconnectionNoticeSeconds) {
    return {ServiceState::Kind::notice, "reconnected at " + reconnectedClock_ + " - " + version};
  }
  return {answeredOnce_ ? ServiceState::Kind::answering : ServiceState::Kind::measuring, version};
}

}  // namespace tessary::cli
