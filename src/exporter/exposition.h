#pragma once
// Metric families and their two text forms: the Prometheus text format 0.0.4 and
// OpenMetrics 1.0.0. The families are plain values so that they can be built, cached and
// compared without any I/O; rendering never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::exporter {

enum class MetricType { counter, gauge };
enum class Format { text, openMetrics };

struct Label {
  std::string name;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};

struct Sample {
  std::vector<Label> labels;
  double value = 0;
  // Counters only, OpenMetrics only: when the counter began counting (Unix seconds), so a
  // scraper can tell a reset from a counter that is merely low.
  std::optional<double> created;
  friend bool operator==(const Sample&, const Sample&) = default;
};

struct MetricFamily {
  // A counter's name is given without "_total"; the renderer adds it to the samples.
  std::string name;
  std::string help;
  MetricType type = MetricType::gauge;
  // OpenMetrics unit metadata; when set, `name` ends with "_" + unit.
  std::string unit;
  std::vector<Sample> samples;
  friend bool operator==(const MetricFamily&, const MetricFamily&) = default;
};

// A family without samples is left out altogether: an absent measurement is no series, and
// no metadata either. OpenMetrics output ends with "# EOF".
std::string render(const std::vector<MetricFamily>& families, Format format);

// The Content-Type header value of each format.
std::string_view contentType(Format format);

// The format to answer an Accept header with: OpenMetrics when the header names it
// (version 1.0.0 or no version) with a weight above zero and at least that of the text
// format; the text format otherwise, also for a missing or unreadable header.
Format negotiateFormat(std::string_view accept);

// A sample value as both formats write it: integers without a fraction (up to 2^53),
// otherwise the shortest text that reads back to the same double; NaN, +Inf, -Inf.
std::string formatValue(double value);

}  // namespace tessary::exporter
