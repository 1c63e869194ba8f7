/*
 * Composes the detail pane of one process as styled lines: a title, the command line, then a block
 * for each measure with its present figure, its peak and a graph of its history. composeDetail()
 * divides the space into a grid of blocks, and block() scales and draws one of them, falling back
 * to a single line with a sparkline where height is short. Present figures come from the process's
 * row and graphs from the history, so the graphs can still be drawn after the process has ended.
 * The small text helpers turn states, spans and ages into words.
 */
#include "top_detail.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli_output.h"
#include "top_sparkline.h"

namespace tessary::cli {
namespace {

struct MeasureLook {
  const char* label;
  Measure measure;
};
// The order here is the order on screen, and it decides which measures are left out when the pane
// is too short for all five.
constexpr MeasureLook measures[] = {{"CPU%", Measure::cpu},
                                    {"ENERGY", Measure::energy},
                                    {"FOOTPRINT", Measure::footprint},
                                    {"DISK/s", Measure::disk},
                                    {"GPUms/s", Measure::gpu}};

// A missing value and NaN both read "-", so an unmeasured figure is not taken for zero.
std::string figure(Measure measure, std::optional<double> value) {
  if (!value || std::isnan(*value)) return "-";
  char text[48];
  switch (measure) {
    case Measure::footprint: return humanBytes(*value);
    case Measure::disk: return humanBytes(*value) + "/s";
    case Measure::cpu: std::snprintf(text, sizeof text, "%.1f%%", *value); return text;
    default: std::snprintf(text, sizeof text, "%.1f", *value); return text;
  }
}

std::optional<double> now(const std::optional<TopRow>& row, Measure measure) {
  if (!row) return std::nullopt;
  switch (measure) {
    case Measure::cpu: return row->cpuPercent;
    case Measure::energy: return row->energyImpact;
    case Measure::footprint:
      return row->footprint ? std::optional<double>(static_cast<double>(*row->footprint)) : std::nullopt;
    case Measure::disk: return row->diskBytesPerSecond;
    case Measure::gpu: return row->gpuMillisecondsPerSecond;
  }
  return std::nullopt;
}

// NaN marks no figure and is skipped; the result is empty if no number remains, which block() uses
// to tell an empty history from one of zeros.
std::optional<double> largest(const std::vector<double>& values) {
  std::optional<double> top;
  for (double value : values) {
    if (!std::isnan(value) && (!top || value > *top)) top = value;
  }
  return top;
}

// The values in `width` cells: each `factor` times where they are few, so that a wide graph
// is not mostly blank; squeezed (a run's largest) where they are more.
std::vector<double> fitted(const std::vector<double>& values, std::size_t width) {
  if (values.size() > width) return squeeze(values, width);
  // The factor depends on the full slot count, not on how many values there are yet, so the time
  // scale stays the same as the history fills. A width of three times slotCount gives each value
  // three cells.
  const std::size_t factor = values.empty() ? 1 : std::max<std::size_t>(1, width / ProcessHistories::slotCount);
  if (factor == 1) return values;
  std::vector<double> out;
  out.reserve(values.size() * factor);
  for (double value : values) out.insert(out.end(), factor, value);
  return out;
}

// Five columns for the figure and one blank before the graph.
constexpr std::size_t axisWidth = 6;

// The top of a graph's scale in at most five columns: "100%", "47M", "2.5".
std::string axisFigure(Measure measure, double top) {
  char text[32];
  switch (measure) {
    case Measure::cpu: std::snprintf(text, sizeof text, "%.0f%%", top); return text;
    case Measure::footprint:
    case Measure::disk: return humanBytes(top);
    default: std::snprintf(text, sizeof text, "%g", top); return text;
  }
}

// A measure's block: its label line, then `rows` lines of graph with the scale on the left
// (or, with no room for a graph, the label and a sparkline on one line).
std::vector<StyledLine> block(const DetailData& data, const MeasureLook& measure, std::size_t width, std::size_t rows,
                              Look look) {
  // Indexed by the enum's value, so the history must hold its series in the order of Measure.
  const std::vector<double>& values = data.history[static_cast<std::size_t>(measure.measure)];
  const std::optional<double> peak = largest(values);
  const bool bytes = measure.measure == Measure::footprint || measure.measure == Measure::disk;
  // A scale of at least one core, one KiB, or 1: an idle measure draws flat, not blank.
  const double top = measure.measure == Measure::cpu ? std::max(100.0, niceTop(values, 100.0))
                     : bytes                         ? std::max(1024.0, niceBytesTop(values))
                                                     : niceTop(values, 1.0);
  const std::optional<double> scale = top > 0 ? std::optional(top) : std::nullopt;
  StyledLine label;
  label.add(measure.label, Style::label)
      .add(" ")
      .add(figure(measure.measure, now(data.row, measure.measure)), Style::value);
  label.add("  max " + figure(measure.measure, peak) + " in " + spanText(values.size(), data.slotSeconds), Style::dim);
  std::vector<StyledLine> lines;
  // No height for a graph: the label gets half the width, at most 34 columns, and the sparkline
  // the rest after a blank. A width of 80 gives 34 and 45; a width of 50 gives 25 and 24.
  if (rows == 0) {
    const std::size_t labelWidth = std::min<std::size_t>(width / 2, 34);
    StyledLine line = padLine(label, labelWidth);
    line.add(" ").add(sparkline(values, width > labelWidth + 1 ? width - labelWidth - 1 : 0, scale, look.glyphs),
                      Style::graph);
    lines.push_back(padLine(line, width));
    return lines;
  }
  lines.push_back(padLine(label, width));
  // At least one column is kept, and the subtraction cannot wrap round in a pane narrower than the
  // axis.
  const std::size_t graphWidth = width > axisWidth ? width - axisWidth : 1;
  const std::vector<std::string> drawn = graph(fitted(values, graphWidth), graphWidth, rows, scale, look.glyphs);
  for (std::size_t row = 0; row < drawn.size(); ++row) {
    if (!peak && row == drawn.size() / 2) {
      // Nothing to draw: say so rather than show an empty box.
      lines.push_back(padLine(StyledLine().add(std::string(axisWidth, ' ')).add("no figures", Style::dim), width));
      continue;
    }
    // The top row carries the scale's top and the bottom row 0. With a single row the first test
    // wins, so it shows the top. Fitting to five columns also keeps the padding below from going
    // negative.
    const std::string axis = fitText(row == 0                  ? axisFigure(measure.measure, top)
                                     : row + 1 == drawn.size() ? "0"
                                                               : "",
                                     axisWidth - 1);
    StyledLine line;
    line.add(std::string(axisWidth - 1 - displayWidth(axis), ' ') + axis + " ", Style::dim);
    line.add(drawn[row], Style::graph);
    lines.push_back(padLine(line, width));
  }
  return lines;
}

}  // namespace

// An unlisted letter is passed through as it is. '?' gives an empty text, and composeDetail()
// leaves an empty state out of the title.
std::string stateText(char state) {
  switch (state) {
    case 'R': return "R (running)";
    case 'S': return "S (sleeping)";
    case 'D': return "D (waiting for I/O)";
    case 'Z': return "Z (zombie)";
    case 'T': return "T (stopped)";
    case 't': return "t (traced)";
    case 'X': return "X (dead)";
    case 'I': return "I (idle)";
    case 'P': return "P (parked)";
    case '?': return "";
    default: return std::string(1, state);
  }
}

std::string spanText(std::size_t slots, double slotSeconds) {
  // Both factors are at least 1, so the span is never zero, even for an empty history.
  const double seconds = static_cast<double>(std::max<std::size_t>(slots, 1)) * std::max(slotSeconds, 1.0);
  // Slots span the refresh interval give or take the timer's jitter: 60.6 s is a minute.
  const long minutes = std::lround(seconds / 60);
  // A span within 3 seconds for each minute snaps to whole minutes: 60.6 s gives "1m". 90 s is
  // nearest to 2 minutes but 30 s off, over the 6 allowed, so it stays "90s".
  const long rounded =
      minutes > 0 && std::abs(seconds - 60.0 * static_cast<double>(minutes)) < 3.0 * static_cast<double>(minutes)
          ? minutes * 60
          : std::lround(seconds);
  char text[32];
  if (rounded % 60 == 0) {
    std::snprintf(text, sizeof text, "%ldm", rounded / 60);
  } else {
    std::snprintf(text, sizeof text, "%lds", rounded);
  }
  return text;
}

std::string ageText(double seconds) {
  // A negative age counts as 0, and fractions are cut off.
  const auto total = static_cast<long long>(std::max(0.0, seconds));
  char text[48];
  if (total < 60) {
    std::snprintf(text, sizeof text, "%lld s", total);
  } else if (total < 3600) {
    std::snprintf(text, sizeof text, "%lld min %lld s", total / 60, total % 60);
  } else if (total < 86400) {
    // Two units at most, the smaller one cut, not rounded: 3725 s gives "1 h 2 min", and 90000 s
    // gives "1 day 1 h" below.
    std::snprintf(text, sizeof text, "%lld h %lld min", total / 3600, total / 60 % 60);
  } else {
    const long long days = total / 86400;
    std::snprintf(text, sizeof text, "%lld day%s %lld h", days, days == 1 ? "" : "s", total / 3600 % 24);
  }
  return text;
}

std::vector<StyledLine> composeDetail(const DetailData& data, std::size_t width, std::size_t height, Look look) {
  std::vector<StyledLine> lines;
  if (height == 0) return lines;
  StyledLine title;
  title.fill = Style::columnHeader;
  title.add(" PID " + std::to_string(data.key.pid) + " ", Style::columnHeader);
  // Without a row only the title's facts, the command and the present figures are lost.
  if (!data.row) {
    title.add("has ended - Enter or Escape closes", Style::columnHeader);
  } else {
    const TopRow& row = *data.row;
    std::string facts = row.name + " - user " + row.user;
    if (row.parentPid) {
      facts += " - parent " + std::to_string(*row.parentPid);
      if (!data.parentName.empty()) facts += " (" + data.parentName + ")";
    }
    if (row.threads) facts += " - " + std::to_string(*row.threads) + (*row.threads == 1 ? " thread" : " threads");
    if (!data.state.empty()) facts += " - " + data.state;
    if (!data.started.empty()) facts += " - started " + data.started;
    title.add(facts, Style::columnHeader);
  }
  lines.push_back(fitLine(title, width));
  if (height == 1) return lines;
  StyledLine command;
  command.add("Command ", Style::label);
  command.add(data.row && !data.row->commandLine.empty() ? data.row->commandLine : "unknown", Style::plain);
  lines.push_back(fitLine(command, width));

  const std::size_t room = height - lines.size();
  const std::size_t count = std::size(measures);
  // One column for each full 40 of width, between 1 and 5. The block rows are rounded up: 120 wide
  // gives 3 columns and 2 rows of blocks, with the sixth place left blank.
  const std::size_t columns = std::clamp<std::size_t>(width / 40, 1, count);
  const std::size_t blockRows = (count + columns - 1) / columns;
  const std::size_t blockHeight = room / blockRows;
  // A block needs its label and at least one line of graph. At 120 wide and 20 high, 18 lines
  // remain for 2 rows, so each block is 9 high with 8 lines of graph.
  if (blockHeight >= 2) {
    const std::size_t graphRows = blockHeight - 1;
    // The single blanks between columns come off first: (120 - 2) / 3 gives 39.
    const std::size_t blockWidth = (width - (columns - 1)) / columns;
    for (std::size_t blockRow = 0; blockRow < blockRows; ++blockRow) {
      std::vector<StyledLine> band(blockHeight);
      for (std::size_t column = 0; column < columns; ++column) {
        const std::size_t index = blockRow * columns + column;
        const std::vector<StyledLine> part =
            index < count ? block(data, measures[index], blockWidth, graphRows, look) : std::vector<StyledLine>{};
        for (std::size_t line = 0; line < blockHeight; ++line) {
          if (column > 0) band[line].add(" ");
          // Places without a measure or a line are padded to full width, or the columns to their
          // right would slip left.
          band[line].add(line < part.size() ? part[line] : padLine(StyledLine(), blockWidth));
        }
      }
      for (StyledLine& line : band) lines.push_back(fitLine(line, width));
    }
  } else {
    // One line a measure, as many as fit.
    for (std::size_t i = 0; i < count && lines.size() < height; ++i) {
      lines.push_back(block(data, measures[i], width, 0, look).front());
    }
  }
  while (lines.size() < height) lines.push_back(StyledLine());
  return lines;
}

}  // namespace tessary::cli
