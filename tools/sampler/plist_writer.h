#pragma once
// Writes one sample as an XML property-list document: "elapsed_ns" and a "tasks" array of
// dictionaries with "pid", "name" and "energy_impact_per_s", the keys the daemon reads, and
// around them at both levels the kinds of values a sampler also writes and the daemon must
// pass over: a date, data, integers, reals, booleans, arrays and nested dictionaries.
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
  std::uint64_t index = 0;              // samples written before this one
  bool packageEnergyKnown = false;      // whether RAPL gave the interval's energy
};

void appendSampleDocument(std::string& out, const SampleHeader& header, const std::vector<TaskImpact>& tasks);

}  // namespace tessary::sampler
