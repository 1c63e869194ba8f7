/*
 * Writes metric families as the text a scraper reads, in the Prometheus text format or in
 * OpenMetrics, and picks between the two from the Accept header. Both start from the same
 * families, and differ in how counters are named, in escaping, and in the extra lines OpenMetrics
 * has. The expected output is compared whole, so line order and every newline count.
 */
#include "exporter/exposition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessary::exporter {
namespace {

// One family for each case the writers must tell apart: a counter with and without a creation
// time, a gauge without labels, and a family with no samples.
std::vector<MetricFamily> sampleFamilies() {
  MetricFamily cpu{"app_cpu_seconds", "CPU time", MetricType::counter, "seconds", {}};
  cpu.samples.push_back({{{"name", "a"}, {"user", "root"}}, 1.5, 1700000000.25});
  cpu.samples.push_back({{{"name", "b"}, {"user", "root"}}, 2, std::nullopt});
  MetricFamily temperature{"app_temperature_celsius", "Temperature", MetricType::gauge, "celsius", {}};
  temperature.samples.push_back({{}, 41.5, std::nullopt});
  MetricFamily absent{"app_absent", "Never measured", MetricType::gauge, "", {}};
  // The empty family sits in the middle, so a stray HELP or TYPE line for it would show up between
  // the other two.
  return {cpu, absent, temperature};
}

TEST(Exposition, TextFormatNamesCountersByTheirSamplesAndLeavesOutOpenMetricsParts) {
  // Here the _total suffix is on the HELP and TYPE lines too, since this format knows a counter by
  // the name of its samples.
  EXPECT_EQ(render(sampleFamilies(), Format::text),
            "# HELP app_cpu_seconds_total CPU time\n"
            "# TYPE app_cpu_seconds_total counter\n"
            "app_cpu_seconds_total{name=\"a\",user=\"root\"} 1.5\n"
            "app_cpu_seconds_total{name=\"b\",user=\"root\"} 2\n"
            "# HELP app_temperature_celsius Temperature\n"
            "# TYPE app_temperature_celsius gauge\n"
            "app_temperature_celsius 41.5\n");
}

TEST(Exposition, OpenMetricsHasUnitsCreatedSamplesAndEof) {
  // Here the metadata uses the bare family name and only the samples carry a suffix. The second
  // sample has no creation time and so no _created line.
  EXPECT_EQ(render(sampleFamilies(), Format::openMetrics),
            "# HELP app_cpu_seconds CPU time\n"
            "# TYPE app_cpu_seconds counter\n"
            "# UNIT app_cpu_seconds seconds\n"
            "app_cpu_seconds_total{name=\"a\",user=\"root\"} 1.5\n"
            "app_cpu_seconds_created{name=\"a\",user=\"root\"} 1700000000.25\n"
            "app_cpu_seconds_total{name=\"b\",user=\"root\"} 2\n"
            "# HELP app_temperature_celsius Temperature\n"
            "# TYPE app_temperature_celsius gauge\n"
            "# UNIT app_temperature_celsius celsius\n"
            "app_temperature_celsius 41.5\n"
            "# EOF\n");
}

TEST(Exposition, NothingToSayIsAnEmptyTextAndABareEof) {
  EXPECT_EQ(render({}, Format::text), "");
  // OpenMetrics requires the closing EOF line, so even an answer without samples is not empty.
  EXPECT_EQ(render({MetricFamily{"x", "y", MetricType::gauge, "", {}}}, Format::openMetrics), "# EOF\n");
}

TEST(Exposition, EscapesLabelValuesAlikeAndHelpByFormat) {
  // After C++ has read the literal, the help text holds one backslash, two quotes and a real
  // newline.
  MetricFamily family{"f", "a \\ b \"c\"\nd", MetricType::gauge, "", {}};
  family.samples.push_back({{{"name", "x\\y \"q\"\nz"}}, 1, std::nullopt});
  // Label values are escaped the same way in both formats, so both expectations share this line.
  const std::string label = "f{name=\"x\\\\y \\\"q\\\"\\nz\"} 1\n";
  // The text format escapes only backslash and newline in HELP; OpenMetrics also quotes.
  EXPECT_EQ(render({family}, Format::text), "# HELP f a \\\\ b \"c\"\\nd\n# TYPE f gauge\n" + label);
  EXPECT_EQ(render({family}, Format::openMetrics),
            "# HELP f a \\\\ b \\\"c\\\"\\nd\n# TYPE f gauge\n" + label + "# EOF\n");
}

TEST(Exposition, FormatsValuesSoTheyReadBackExactly) {
  // Whole numbers are written without a fraction or exponent, even 2^53 = 9007199254740992, while
  // 1e300 gets an exponent. Others use as few digits as still read back to the same double, so 0.1
  // stays "0.1". Negative zero is written as plain 0.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {42, "42"},
      {-7, "-7"},
      {9007199254740992.0, "9007199254740992"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatValue(c.value), c.text) << c.value;
}

TEST(Exposition, NegotiatesOpenMetricsOnlyWhenAskedForItFirst) {
  // A range without a q weighs 1. So text/plain beats OpenMetrics at q=0.5, while at equal weights
  // OpenMetrics wins here. A weight of 0 means not acceptable, 1.5 is outside the allowed 0 to 1,
  // and a wildcard alone is no request for OpenMetrics.
  const struct {
    const char* accept;
    Format expected;
  } cases[] = {
      // What Prometheus 2.x sends.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::openMetrics},
      {"application/openmetrics-text", Format::openMetrics},
      {"Application/OpenMetrics-Text; Version=\"1.0.0\"", Format::openMetrics},
      {"application/openmetrics-text, text/plain", Format::openMetrics},
      {"", Format::text},
      {"*/*", Format::text},
      {"text/plain", Format::text},
      {"text/plain;version=0.0.4,application/openmetrics-text;q=0.5", Format::text},
      {"application/openmetrics-text;q=0", Format::text},
      // Only a version this exporter does not write.
      {"application/openmetrics-text;version=0.0.1", Format::text},
      {"application/openmetrics-text;version=2.0.0,text/plain;q=0.1", Format::text},
      // An unreadable weight rules its range out rather than the whole header.
      {"application/openmetrics-text;q=high,text/plain;q=0.2", Format::text},
      {"application/openmetrics-text;q=1.5", Format::text},
      {",,;;,application/openmetrics-text;q=0.9,", Format::openMetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiateFormat(c.accept), c.expected) << c.accept;
}

}  // namespace
}  // namespace tessary::exporter
