#include "exposition.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessary::exporter {
namespace {

void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"': out += escapeQuote ? "\\\"" : "\""; break;
      default: out += c;
    }
  }
}

void appendLabels(std::string& out, const std::vector<Label>& labels) {
  if (labels.empty()) return;
  out += '{';
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].name;
    out += "=\"";
    appendEscaped(out, labels[i].value, true);
    out += '"';
  }
  out += '}';
}

void appendSample(std::string& out, std::string_view name, std::string_view suffix, const std::vector<Label>& labels,
                  double value) {
  out += name;
  out += suffix;
  appendLabels(out, labels);
  out += ' ';
  out += formatValue(value);
  out += '\n';
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// One media range of an Accept header: its type, its version parameter and its weight.
struct MediaRange {
  std::string type;
  std::optional<std::string> version;
  double weight = 1;
};

std::optional<MediaRange> parseRange(std::string_view part) {
  MediaRange range;
  std::size_t semicolon = part.find(';');
  range.type = lower(trim(part.substr(0, semicolon)));
  if (range.type.empty()) return std::nullopt;
  while (semicolon != std::string_view::npos) {
    part.remove_prefix(semicolon + 1);
    semicolon = part.find(';');
    const std::string_view parameter = trim(part.substr(0, semicolon));
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = lower(trim(parameter.substr(0, equals)));
    const std::string value = unquote(trim(parameter.substr(equals + 1)));
    if (key == "q") {
      double weight = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), weight);
      // A weight that does not read, or lies outside 0..1, rules the range out.
      if (error != std::errc{} || end != value.data() + value.size() || weight < 0 || weight > 1) return std::nullopt;
      range.weight = weight;
    } else if (key == "version") {
      range.version = value;
    }
  }
  return range;
}

}  // namespace

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  constexpr double exactIntegers = 9007199254740992.0;  // 2^53
  if (value == std::trunc(value) && std::fabs(value) <= exactIntegers) {
    if (value == 0) return "0";  // also -0
    return std::to_string(static_cast<long long>(value));
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string render(const std::vector<MetricFamily>& families, Format format) {
  std::string out;
  const bool open = format == Format::openMetrics;
  for (const MetricFamily& family : families) {
    if (family.samples.empty()) continue;
    const bool counter = family.type == MetricType::counter;
    // The text format names a counter family by its samples' name; OpenMetrics by the
    // name without the suffix.
    const std::string metadataName = open || !counter ? family.name : family.name + "_total";
    out += "# HELP " + metadataName + ' ';
    appendEscaped(out, family.help, open);
    out += "\n# TYPE " + metadataName + (counter ? " counter\n" : " gauge\n");
    if (open && !family.unit.empty()) out += "# UNIT " + family.name + ' ' + family.unit + '\n';
    for (const Sample& sample : family.samples) {
      appendSample(out, family.name, counter ? "_total" : "", sample.labels, sample.value);
      if (open && counter && sample.created) appendSample(out, family.name, "_created", sample.labels, *sample.created);
    }
  }
  if (open) out += "# EOF\n";
  return out;
}

std::string_view contentType(Format format) {
  return format == Format::openMetrics ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                                       : "text/plain; version=0.0.4; charset=utf-8";
}

Format negotiateFormat(std::string_view accept) {
  double openWeight = 0;
  double textWeight = 0;
  while (!accept.empty()) {
    const std::size_t comma = accept.find(',');
    const std::optional<MediaRange> range = parseRange(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view{} : accept.substr(comma + 1);
    if (!range) continue;
    if (range->type == "application/openmetrics-text") {
      if (!range->version || *range->version == "1.0.0") openWeight = std::max(openWeight, range->weight);
    } else if (range->type == "text/plain") {
      if (!range->version || *range->version == "0.0.4") textWeight = std::max(textWeight, range->weight);
    } else if (range->type == "text/*" || range->type == "*/*") {
      textWeight = std::max(textWeight, range->weight);
    }
  }
  return openWeight > 0 && openWeight >= textWeight ? Format::openMetrics : Format::text;
}

}  // namespace tessary::exporter
