#include "platform/linux/drm_fdinfo_parse.h"

#include <charconv>
#include <string_view>

namespace tessary::platform::linux_os {
namespace {

std::optional<std::uint64_t> number(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  text.remove_prefix(begin);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  const std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  if (unit.find_first_not_of(" \t") != std::string_view::npos && unit.find("ns") == std::string_view::npos) {
    return std::nullopt;
  }
  return value;
}

// Engine times of a client that has run for centuries still must not wrap around to small ones.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > ~0ULL - b ? ~0ULL : a + b; }

}  // namespace

std::optional<ClientUsage> parseFdinfo(std::string_view text) {
  constexpr std::string_view clientKey = "drm-client-id:";
  constexpr std::string_view engineKey = "drm-engine-";
  std::optional<std::uint64_t> clientId;
  std::uint64_t engines = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.substr(0, clientKey.size()) == clientKey) {
      clientId = number(line.substr(clientKey.size()));
    } else if (line.substr(0, engineKey.size()) == engineKey) {
      // "drm-engine-capacity-<name>:" is a count of engines, not a time.
      if (line.substr(engineKey.size(), 9) == "capacity-") continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (const std::optional<std::uint64_t> value = number(line.substr(colon + 1))) engines = saturatingAdd(engines, *value);
    }
  }
  if (!clientId) return std::nullopt;
  return ClientUsage{*clientId, engines};
}

void ProcessGpuTime::add(const ClientUsage& client) {
  if (seen_.insert(client.clientId).second) total_ = saturatingAdd(total_, client.engineNanoseconds);
}

}  // namespace tessary::platform::linux_os
