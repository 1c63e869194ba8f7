#include "exporter_options.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tessary::exporter {
namespace {

template <class Integer>
std::optional<Integer> parseInteger(std::string_view text, Integer lowest, Integer highest) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value < lowest || value > highest) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::chrono::milliseconds> parseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || !(seconds >= 0) || seconds > 86'400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

const char* const usageText =
    "usage: tessary-exporter [options]\n"
    "Serves the measurement service's figures to Prometheus at\n"
    "http://ADDRESS/metrics.\n"
    "  --listen ADDRESS         host:port to listen on (default 127.0.0.1:9847;\n"
    "                           [::1]:9847, :9847; port 0: any free port, as printed\n"
    "                           at start)\n"
    "  --socket PATH            the service's socket (default: the installed one, or\n"
    "                           $TESSARY_SOCKET)\n"
    "  --web.config.file PATH   Prometheus web configuration: TLS and basic\n"
    "                           authentication users\n"
    "  --min-interval SECONDS   serve the last collection to scrapes within this time\n"
    "                           (default 1)\n"
    "  --top-processes N        also serve per-pid series for the N processes busiest\n"
    "                           on CPU (default 0)\n"
    "  --group-retention SECONDS\n"
    "                           keep an idle process group's counters this long\n"
    "                           (default 600)\n"
    "  --max-groups N           hold at most N process groups, dropping the longest\n"
    "                           idle (default 10000)\n"
    "  --energy-frequent        the same energy average, sampled more often: the\n"
    "                           service's sampler reports every 5 s or so\n"
    "  --each-kernel-thread     a group per kernel thread name (default: one per\n"
    "                           kind, \"[kworker]\")\n"
    "  --created-samples        give group counters OpenMetrics _created samples\n"
    "                           (Prometheus before 2.50 stores each as one more\n"
    "                           series)\n"
    "  --help                   this text\n";

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  ListenAddress address;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    address.host = std::string(text.substr(1, close - 1));
    if (address.host.empty()) return std::nullopt;
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    address.host = std::string(text.substr(0, colon));
    if (address.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
    port = text.substr(colon + 1);
  }
  const auto number = parseInteger<std::uint32_t>(port, 0, std::numeric_limits<std::uint16_t>::max());
  if (!number) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*number);
  return address;
}

Result<ExporterOptions> parseOptions(std::span<const std::string_view> arguments) {
  ExporterOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    std::optional<std::string_view> inlineValue;
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
      inlineValue = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    const auto flag = [&](bool& into) -> Result<void> {
      if (inlineValue) return Failure{std::string(name) + " takes no value"};
      into = true;
      return {};
    };
    std::string_view value;
    const auto needValue = [&]() -> bool {
      if (inlineValue) {
        value = *inlineValue;
        return true;
      }
      if (i + 1 >= arguments.size()) return false;
      value = arguments[++i];
      return true;
    };
    const auto bad = [&] { return Failure{"bad value for " + std::string(name) + ": '" + std::string(value) + "'"}; };

    if (name == "--help" || name == "-h") {
      if (auto set = flag(options.help); !set) return set.error();
    } else if (name == "--energy-frequent") {
      if (auto set = flag(options.energyFrequent); !set) return set.error();
    } else if (name == "--each-kernel-thread") {
      bool each = false;
      if (auto set = flag(each); !set) return set.error();
      options.foldKernelThreads = false;
    } else if (name == "--created-samples") {
      if (auto set = flag(options.createdSamples); !set) return set.error();
    } else if (name == "--listen" || name == "--socket" || name == "--web.config.file" || name == "--min-interval" ||
               name == "--top-processes" || name == "--group-retention" || name == "--max-groups") {
      if (!needValue()) return Failure{std::string(name) + " needs a value"};
      if (name == "--listen") {
        const auto address = parseListenAddress(value);
        if (!address) return bad();
        options.listen = *address;
      } else if (name == "--socket") {
        if (value.empty()) return bad();
        options.socketPath = std::string(value);
      } else if (name == "--web.config.file") {
        if (value.empty()) return bad();
        options.webConfigFile = std::string(value);
      } else if (name == "--min-interval") {
        const auto interval = parseSeconds(value);
        if (!interval) return bad();
        options.minimumInterval = *interval;
      } else if (name == "--top-processes") {
        const auto count = parseInteger<std::size_t>(value, 0, 100'000);
        if (!count) return bad();
        options.topProcesses = *count;
      } else if (name == "--group-retention") {
        const auto seconds = parseInteger<std::int64_t>(value, 1, 7 * 86'400);
        if (!seconds) return bad();
        options.groupRetention = std::chrono::seconds(*seconds);
      } else {
        const auto count = parseInteger<std::size_t>(value, 1, 10'000'000);
        if (!count) return bad();
        options.maxGroups = *count;
      }
    } else {
      return Failure{"unknown argument '" + std::string(arguments[i]) + "'"};
    }
  }
  return options;
}

}  // namespace tessary::exporter
