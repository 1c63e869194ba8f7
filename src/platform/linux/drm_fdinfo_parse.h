#pragma once
// GPU time from DRM fdinfo text: every "drm-engine-<name>:" line carries the nanoseconds that
// the client's work has run on that engine. Several descriptors may share one client (a
// duplicated or inherited descriptor), so a client id counts once per process.
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

namespace tessary::platform::linux_os {

struct ClientUsage {
  std::uint64_t clientId = 0;
  std::uint64_t engineNanoseconds = 0;  // summed over engines
};

// Nothing when the text has no "drm-client-id:" line, i.e. is not a DRM client's fdinfo.
std::optional<ClientUsage> parseFdinfo(std::string_view text);

// Sums clients of one process, each client id once.
class ProcessGpuTime {
 public:
  void add(const ClientUsage& client);
  bool hasClient() const { return !seen_.empty(); }
  std::uint64_t nanoseconds() const { return total_; }

 private:
  std::set<std::uint64_t> seen_;
  std::uint64_t total_ = 0;
};

}  // namespace tessary::platform::linux_os
