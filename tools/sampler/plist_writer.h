#pragma once
// Writes one sample as an XML property-list document: "elapsed_ns" and a "tasks" array of
// dictionaries with "pid", "name" and "energy_impact_per_s", the keys the daemon reads, and
// beside them what the figures rest on: each task's CPU time and wake-ups per second, the
// energy source, and with powercap the package energy measured ("package_joules") and the
// idle baseline. Nothing else: at 100,000 tasks every byte a task takes is 100 kB a sample.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "energy_model.h"

namespace tessary::sampler {

// Text safe inside an XML element: ill-formed UTF-8 and characters XML cannot carry become
// U+FFFD, and "&", "<", ">" are escaped. Process names are raw bytes, cut at 15 bytes by
// the kernel, often in the middle of a character.
void appendXmlText(std::string& out, std::string_view bytes);

// What a sample says about itself besides its tasks.
struct SampleHeader {
  std::uint64_t elapsedNs = 0;
  std::int64_t takenAtUnixSeconds = 0;  // written as the "timestamp" date, in UTC
};

void appendSampleDocument(std::string& out, const SampleHeader& header, const IntervalEnergy& energy);

}  // namespace tessary::sampler
