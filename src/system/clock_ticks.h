#pragma once
// procfs gives a process's start as clock ticks since boot (`stat` field 22); the daemon's
// counter snapshots give it as nanoseconds on the boot clock, converted from those ticks.
#include <cstdint>

namespace tessary::system {

// `ticks` in nanoseconds, by the conversion the daemon's clock applies to the same field
// (multiplying first, by the reduced ratio of 10^9 to sysconf(_SC_CLK_TCK)), so that a start
// read here equals the `start` of that process's record exactly.
std::uint64_t clockTicksToNanoseconds(std::uint64_t ticks);

}  // namespace tessary::system
