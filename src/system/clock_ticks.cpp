/*
 * Turns clock ticks into nanoseconds with a ratio worked out on the first call and kept from then
 * on.
 */
#include "system/clock_ticks.h"

#include <unistd.h>

#include <numeric>

namespace tessary::system {
namespace {

struct Ratio {
  std::uint64_t numer = 0;
  std::uint64_t denom = 0;
};

Ratio ticksRatio() {
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return {};
  constexpr std::uint64_t nanosecondsPerSecond = 1'000'000'000ULL;
  const auto ticks = static_cast<std::uint64_t>(ticksPerSecond);
  const std::uint64_t divisor = std::gcd(nanosecondsPerSecond, ticks);
  // At 100 ticks a second the divisor is 100, which leaves 10000000 to 1.
  return {nanosecondsPerSecond / divisor, ticks / divisor};
}

}  // namespace

std::uint64_t clockTicksToNanoseconds(std::uint64_t ticks) {
  static const Ratio ratio = ticksRatio();
  // A zero denominator means sysconf gave no rate: the ticks come back unconverted.
  if (ratio.numer == ratio.denom || ratio.denom == 0) return ticks;
  return ticks * ratio.numer / ratio.denom;
}

}  // namespace tessary::system
