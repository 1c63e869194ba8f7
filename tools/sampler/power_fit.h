#pragma once
// Fits the package power of each interval against the activity of all processes in it:
//
//   watts = idle + joulesPerCpuSecond × CPU seconds per second + joulesPerWakeup × wake-ups per second
//
// `idle` is the baseline that no process is charged for; the two other terms are what a
// process adds. The three are tracked by a Kalman filter in which each may drift a little
// from one interval to the next (temperature, clock frequencies and the mix of work move
// them). What the intervals tell apart follows the measurements; what they give no hold on
// stays where it was rather than wandering: a steady load cannot tell idle power from CPU
// power, and then neither moves. The fit starts from the costs the proxy assumes, and stays
// within physical bounds: idle power between 0 and the lowest power measured, the costs
// positive, a wake-up's cost small.
#include <array>
#include <cstddef>

namespace tessary::sampler {

struct PowerTerms {
  double idleWatts = 0;
  double joulesPerCpuSecond = 0;
  double joulesPerWakeup = 0;
};

// What the proxy charges where nothing is measured, and where the fit starts: 5 W for a CPU
// kept busy, 0.1 mJ for each time a thread is woken onto a CPU.
inline constexpr double assumedJoulesPerCpuSecond = 5.0;
inline constexpr double assumedJoulesPerWakeup = 1e-4;

class PowerFit {
 public:
  // One measured interval (or span of intervals): its length, the CPU time and wake-ups of
  // all processes in it, and the package energy measured over it.
  void add(double seconds, double cpuSeconds, double wakeups, double joules);

  bool started() const { return observations_ > 0; }
  std::size_t observations() const { return observations_; }
  PowerTerms terms() const { return {state_[0], state_[1], state_[2]}; }

  // Bounds of the terms.
  static constexpr double largestJoulesPerCpuSecond = 200;
  static constexpr double smallestJoulesPerCpuSecond = 0.01;
  static constexpr double largestJoulesPerWakeup = 2e-3;

 private:
  using Vector = std::array<double, 3>;
  using Matrix = std::array<Vector, 3>;

  void start(double watts, double cpuPerSecond, double wakeupsPerSecond);
  void bound();

  Vector state_{0, assumedJoulesPerCpuSecond, assumedJoulesPerWakeup};
  Matrix covariance_{};
  double lowestWatts_ = 0;
  std::size_t observations_ = 0;
};

}  // namespace tessary::sampler
