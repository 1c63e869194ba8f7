// The counter snapshot reader: whatever it accepts must write and read back to the same
// records (strings too, unless replacing ill-formed bytes made one too long to write whole).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "counters/counter_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto snapshot = tessary::CounterSnapshot::decoded(std::span<const std::uint8_t>(data, size));
  if (!snapshot) return 0;
  const auto again = tessary::CounterSnapshot::decoded(snapshot->encoded());
  if (!again || again->time != snapshot->time || again->processes.size() != snapshot->processes.size()) std::abort();
  for (std::size_t i = 0; i < snapshot->processes.size(); ++i) {
    const tessary::ProcessCounters& first = snapshot->processes[i];
    const tessary::ProcessCounters& second = again->processes[i];
    if (first.id != second.id || first.start != second.start || first.cpuNanoseconds != second.cpuNanoseconds ||
        first.memory != second.memory || first.diskBytes != second.diskBytes || first.gpuNanoseconds != second.gpuNanoseconds) {
      std::abort();
    }
    const bool fits = first.name.size() <= tessary::CounterSnapshot::maximumStringBytes &&
                      first.executableName.value_or("").size() <= tessary::CounterSnapshot::maximumStringBytes;
    if (fits && (first.name != second.name || first.executableName != second.executableName)) std::abort();
  }
  return 0;
}
