/*
 * Turns command line arguments into the exporter's options, or into an error whose text is shown
 * to the user. The tests cover the defaults, both spellings of an option with a value, the exact
 * wording of each refusal, and the listen address grammar, which has a parser of its own that
 * parseOptions results depend on.
 */
#include "exporter/exporter_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::exporter {
namespace {

// Taking a vector lets each test write its arguments as a braced list. The views point into string
// literals, so they stay valid throughout.
Result<ExporterOptions> parse(std::vector<std::string_view> arguments) { return parseOptions(arguments); }

TEST(ExporterOptions, DefaultsListenOnLoopbackOnly) {
  const auto options = parse({}).value();
  EXPECT_EQ(options.listen, (ListenAddress{"127.0.0.1", defaultPort}));
  EXPECT_EQ(options.minimumInterval, std::chrono::seconds(1));
  EXPECT_EQ(options.topProcesses, 0u);
  EXPECT_TRUE(options.foldKernelThreads);
}

TEST(ExporterOptions, ReadsEachOptionInBothSpellings) {
  // An option with a value takes it from the next argument or after an equals sign; a switch
  // stands alone.
  const auto options = parse({"--listen", "[::1]:9100", "--socket=/tmp/s", "--web.config.file", "/etc/web.yml",
                              "--min-interval", "0.25", "--top-processes=20", "--group-retention", "120",
                              "--max-groups=50", "--energy-frequent", "--created-samples", "--each-kernel-thread"})
                           .value();
  // The brackets only separate an IPv6 address from its port and are not part of the stored host.
  EXPECT_EQ(options.listen, (ListenAddress{"::1", 9100}));
  EXPECT_EQ(options.socketPath, "/tmp/s");
  EXPECT_EQ(options.webConfigFile, "/etc/web.yml");
  EXPECT_EQ(parse({"--web.config.file=w.yml"}).value().webConfigFile, "w.yml");
  // The interval is given in seconds and may have a fraction: 0.25 becomes 250 ms.
  EXPECT_EQ(options.minimumInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(options.topProcesses, 20u);
  EXPECT_EQ(options.groupRetention, std::chrono::seconds(120));
  EXPECT_EQ(options.maxGroups, 50u);
  EXPECT_TRUE(options.energyFrequent);
  EXPECT_TRUE(options.createdSamples);
  EXPECT_FALSE(options.foldKernelThreads);
  // Zero is a valid interval, unlike a zero group retention or group limit, which are refused
  // below.
  EXPECT_TRUE(parse({"--min-interval=0"}).value().minimumInterval == std::chrono::milliseconds(0));
}

TEST(ExporterOptions, RefusesWhatItCannotUse) {
  // Port 65536 is one past the largest, 65535. "::1:80" is refused because without brackets the
  // last colon could belong to the address or to the port.
  const struct {
    std::vector<std::string_view> arguments;
    const char* reason;
  } cases[] = {
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "localhost"}, "bad value for --listen: 'localhost'"},
      {{"--listen=1.2.3.4:65536"}, "bad value for --listen: '1.2.3.4:65536'"},
      {{"--listen=::1:80"}, "bad value for --listen: '::1:80'"},
      {{"--min-interval", "-1"}, "bad value for --min-interval: '-1'"},
      {{"--min-interval", "1s"}, "bad value for --min-interval: '1s'"},
      {{"--top-processes", "many"}, "bad value for --top-processes: 'many'"},
      {{"--group-retention=0"}, "bad value for --group-retention: '0'"},
      {{"--max-groups=0"}, "bad value for --max-groups: '0'"},
      {{"--socket="}, "bad value for --socket: ''"},
      {{"--web.config.file"}, "--web.config.file needs a value"},
      {{"--web.config.file="}, "bad value for --web.config.file: ''"},
      {{"--energy-frequent=yes"}, "--energy-frequent takes no value"},
      {{"--verbose"}, "unknown argument '--verbose'"},
      {{"metrics"}, "unknown argument 'metrics'"},
  };
  for (const auto& c : cases) {
    const auto result = parse(c.arguments);
    ASSERT_FALSE(result.ok()) << c.reason;
    // The whole text is compared, so a message must name the option and quote the value just as it
    // was typed.
    EXPECT_EQ(result.error().description, c.reason);
  }
}

TEST(ExporterOptions, ListenAddresses) {
  // No value means the text is refused. An empty host is accepted before a bare colon but not
  // inside brackets, port 0 is accepted, and a port must be digits only, so "+80" fails.
  const struct {
    const char* text;
    std::optional<ListenAddress> expected;
  } cases[] = {
      {"127.0.0.1:9847", ListenAddress{"127.0.0.1", 9847}},
      {":9847", ListenAddress{"", 9847}},
      {"[::]:1", ListenAddress{"::", 1}},
      {"127.0.0.1:0", ListenAddress{"127.0.0.1", 0}},
      {"[]:80", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[::1", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {"10.0.0.1:+80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseListenAddress(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessary::exporter
