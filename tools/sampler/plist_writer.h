#pragma once
// Writes one sample as an XML property-list document: "elapsed_ns" and a "tasks" array of
// dictionaries with "pid", "name", "energy_impact_per_s" and two figures the daemon does
// not read ("cputime_ms_per_s", "wakeups_per_s").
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

void appendSampleDocument(std::string& out, std::uint64_t elapsedNs, const std::vector<TaskImpact>& tasks);

}  // namespace tessary::sampler
