#include "power_fit.h"

#include <algorithm>
#include <cmath>

namespace tessary::sampler {
namespace {

double square(double value) { return value * value; }

}  // namespace

void PowerFit::start(double watts, double cpuPerSecond, double wakeupsPerSecond) {
  // Idle power is what the assumed costs leave of the first measurement; it is the least
  // known of the three, so the first measurements move it most.
  state_ = {std::clamp(watts - assumedJoulesPerCpuSecond * cpuPerSecond - assumedJoulesPerWakeup * wakeupsPerSecond,
                       0.0, watts),
            assumedJoulesPerCpuSecond, assumedJoulesPerWakeup};
  covariance_ = {};
  covariance_[0][0] = square(std::max(0.5 * watts, 1.0));
  covariance_[1][1] = square(assumedJoulesPerCpuSecond);
  covariance_[2][2] = square(2 * assumedJoulesPerWakeup);
  lowestWatts_ = watts;
}

void PowerFit::add(double seconds, double cpuSeconds, double wakeups, double joules) {
  if (!(seconds > 0) || !std::isfinite(joules) || joules < 0) return;
  const double watts = joules / seconds;
  const Vector h{1.0, cpuSeconds / seconds, wakeups / seconds};
  if (observations_ == 0) start(watts, h[1], h[2]);
  lowestWatts_ = std::min(lowestWatts_, watts);

  // Drift since the previous interval: a hundredth of each term.
  covariance_[0][0] += square(0.01 * state_[0] + 0.01);
  covariance_[1][1] += square(0.01 * state_[1]);
  covariance_[2][2] += square(0.01 * state_[2] + 1e-7);

  // How far a measurement strays from a straight line: a few percent, and RAPL's own
  // resolution at low power.
  const double noise = square(0.03 * watts + 0.05);
  Vector ph{};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) ph[i] += covariance_[i][j] * h[j];
  }
  double innovationVariance = noise;
  for (std::size_t i = 0; i < 3; ++i) innovationVariance += h[i] * ph[i];
  double predicted = 0;
  for (std::size_t i = 0; i < 3; ++i) predicted += h[i] * state_[i];
  const double innovation = watts - predicted;
  Vector gain{};
  for (std::size_t i = 0; i < 3; ++i) gain[i] = ph[i] / innovationVariance;
  for (std::size_t i = 0; i < 3; ++i) state_[i] += gain[i] * innovation;
  Matrix updated = covariance_;
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) updated[i][j] -= gain[i] * ph[j];
  }
  // Kept symmetric against rounding.
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < i; ++j) updated[i][j] = updated[j][i] = (updated[i][j] + updated[j][i]) / 2;
  }
  covariance_ = updated;
  bound();
  ++observations_;
}

void PowerFit::bound() {
  state_[0] = std::clamp(state_[0], 0.0, lowestWatts_);
  state_[1] = std::clamp(state_[1], smallestJoulesPerCpuSecond, largestJoulesPerCpuSecond);
  state_[2] = std::clamp(state_[2], 0.0, largestJoulesPerWakeup);
}

}  // namespace tessary::sampler
