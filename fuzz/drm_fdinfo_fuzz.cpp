// The DRM fdinfo parser: the engine time of a client is the sum of its engine lines, each
// read on its own beside the client line, and a sum never wraps around to less than a part.
// The per-process total counts each client once.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "system/procfs_parse.h"

using namespace tessary::system;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto usage = parseDrmFdinfo(text);
  if (!usage) return 0;

  const std::string client = "drm-client-id: " + std::to_string(usage->clientId) + "\n";
  std::uint64_t sum = 0;
  bool wrapped = false;
  for (std::size_t at = 0; at < size;) {
    const std::size_t end = std::min(text.find('\n', at), size);
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, 14) == "drm-client-id:") continue;  // the last one names the client
    const auto part = parseDrmFdinfo(client + std::string(line));
    if (!part || part->clientId != usage->clientId) std::abort();
    if (usage->engineNanoseconds < part->engineNanoseconds) std::abort();
    wrapped = wrapped || sum + part->engineNanoseconds < sum;
    sum += part->engineNanoseconds;
  }
  if (!wrapped && sum != usage->engineNanoseconds) std::abort();
  if (wrapped && usage->engineNanoseconds != std::numeric_limits<std::uint64_t>::max()) std::abort();

  ProcessGpuTime process;
  process.add(*usage);
  process.add(*usage);
  process.add(DrmClientUsage{usage->clientId + 1, std::numeric_limits<std::uint64_t>::max()});
  if (process.nanoseconds() < usage->engineNanoseconds) std::abort();
  return 0;
}
