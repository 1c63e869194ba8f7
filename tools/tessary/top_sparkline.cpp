/*
 * Turns a list of values into block characters whose height is the value's share of a scale.
 * sparkline and graph work alike: scaleOf picks the scale, shown picks the values that fit and
 * lines them up on the right, eighthsOf turns each into a height, and step turns a height into a
 * glyph. niceTop and niceBytesTop find round scales.
 */
#include "top_sparkline.h"

#include <algorithm>
#include <cmath>

namespace tessary::cli {
namespace {

// Heights 0 (blank) to 8 (full cell).
constexpr const char* unicodeSteps[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                                        "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr const char* asciiSteps[] = {" ", "_", "_", ".", ".", "-", "-", "=", "#"};

// Heights above 8 draw as a full cell; graph counts on this for rows that lie wholly under a
// value's top.
const char* step(std::size_t eighths, Glyphs glyphs) {
  const std::size_t index = eighths > 8 ? 8 : eighths;
  return (glyphs == Glyphs::unicode ? unicodeSteps : asciiSteps)[index];
}

// A top of 0 or less counts as none. The result is above 0 either way, so eighthsOf can divide by
// it.
double scaleOf(const std::vector<double>& values, std::optional<double> top) {
  if (top && *top > 0) return *top;
  return niceTop(values, 1.0);
}

// Height in eighths of `rows` cells, at least one eighth for anything above 0.
std::size_t eighthsOf(double value, double scale, std::size_t rows) {
  if (!(value > 0)) return 0;  // 0, below, or missing
  const double full = static_cast<double>(rows * 8);
  // With one row and a scale of 100, a value of 1 gives 0.08, which rounds to 0 and is then raised
  // to 1.
  const double height = std::min(value / scale, 1.0) * full;
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(height)));
}

// The values that `width` cells show: the last ones, with missing cells first.
std::vector<std::optional<double>> shown(const std::vector<double>& values, std::size_t width) {
  std::vector<std::optional<double>> cells(width);
  // Five values in three cells show the last three; two values in five cells leave the first three
  // empty.
  const std::size_t count = std::min(width, values.size());
  for (std::size_t i = 0; i < count; ++i) {
    const double value = values[values.size() - count + i];
    if (!std::isnan(value)) cells[width - count + i] = value;
  }
  return cells;
}

}  // namespace

// `floor` must not be negative: log10 needs a largest value above 0. For 37 the power is 10, the
// steps 10 and 20 are too small, and the result is 50. The tiny tolerance keeps a value that is
// already on a step from moving to the next through rounding.
double niceTop(const std::vector<double>& values, double floor) {
  double largest = 0;
  for (double value : values) {
    if (value > largest) largest = value;  // NaN compares false
  }
  if (largest <= floor) return floor;
  const double power = std::pow(10.0, std::floor(std::log10(largest)));
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (largest <= factor * power * (1 + 1e-9)) return factor * power;
  }
  return 10 * power;
}

double niceBytesTop(const std::vector<double>& values) {
  double largest = 0;
  for (double value : values) {
    if (value > largest) largest = value;
  }
  // No activity gives 0, which scaleOf treats as no fixed top.
  if (largest <= 0) return 0;
  double unit = 1;
  while (largest / unit >= 1024) unit *= 1024;
  // A largest value of 300M is 300 in its unit and gives 500M.
  return niceTop({largest / unit}, 1.0) * unit;
}

std::string sparkline(const std::vector<double>& values, std::size_t width, std::optional<double> top, Glyphs glyphs) {
  const double scale = scaleOf(values, top);
  std::string line;
  for (const std::optional<double>& cell : shown(values, width))
    line += step(cell ? eighthsOf(*cell, scale, 1) : 0, glyphs);
  return line;
}

std::vector<std::string> graph(const std::vector<double>& values, std::size_t width, std::size_t rows,
                               std::optional<double> top, Glyphs glyphs) {
  const double scale = scaleOf(values, top);
  std::vector<std::string> lines(rows);
  for (const std::optional<double>& cell : shown(values, width)) {
    // With 3 rows, a height of 13 fills the bottom cell, puts 5 eighths in the middle one and
    // leaves the top one blank.
    const std::size_t eighths = cell ? eighthsOf(*cell, scale, rows) : 0;
    for (std::size_t row = 0; row < rows; ++row) {
      // Row 0 is the top; the bottom row fills first.
      const std::size_t below = (rows - 1 - row) * 8;
      lines[row] += step(eighths > below ? eighths - below : 0, glyphs);
    }
  }
  return lines;
}

}  // namespace tessary::cli
