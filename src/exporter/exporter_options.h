#pragma once
// The exporter's command line.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary::exporter {

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 literal; empty: every address
  std::uint16_t port = 0;
  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// "127.0.0.1:9847", "[::1]:9847", ":9847"; port 0 takes any free port. Host names are not
// resolved.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

inline constexpr std::uint16_t defaultPort = 9847;

struct ExporterOptions {
  ListenAddress listen{"127.0.0.1", defaultPort};
  std::string socketPath;     // empty: the service's installed socket
  std::string webConfigFile;  // empty: plain HTTP, no credentials asked
  std::chrono::milliseconds minimumInterval{1000};
  std::size_t topProcesses = 0;
  std::chrono::seconds groupRetention{600};
  std::size_t maxGroups = 10'000;
  bool energyFrequent = false;
  bool createdSamples = false;
  bool foldKernelThreads = true;
  bool help = false;
  friend bool operator==(const ExporterOptions&, const ExporterOptions&) = default;
};

extern const char* const usageText;

// The options, or the one-line reason the arguments are wrong. Arguments after the program
// name; each option as "--name value" or "--name=value".
Result<ExporterOptions> parseOptions(std::span<const std::string_view> arguments);

}  // namespace tessary::exporter
