/*
 * Turns one HeaderData into the styled lines on top of the live view, or into plain sentences.
 * composeHeader puts the title line first, turns the readings into Meter values and then picks a
 * layout: CPU meters beside the summary where they fit, else a strip of CPU cells above it. grid
 * places the meters and meterCell draws them, so a missing reading is dealt with earlier, when its
 * Meter is built. headerText walks the same data without any meters. Nothing is kept between
 * calls; the history is read through a pointer that may be null but must otherwise stay valid
 * during the call.
 */
#include "top_header.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli_output.h"
#include "top_table.h"

namespace tessary::cli {
namespace {

// The pattern must take exactly one double; snprintf cuts the text at 63 characters.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

struct Segment {
  // A share of the whole bar, not of what earlier segments left free; the segments are drawn side
  // by side in list order.
  double fraction;
  Style style;
  char mono;  // the bar's character for this part in monochrome
};

// Temperatures, loads per CPU and shares: fine, to watch, high.
Style level(double value, double warm, double hot) {
  // Both limits are inclusive and the hot one is tested first: with limits 0.7 and 1.0, a load per
  // CPU of 0.7 is warm and 1.0 is hot.
  return value >= hot ? Style::hot : value >= warm ? Style::warm : Style::good;
}

struct Meter {
  std::string label;
  std::vector<Segment> segments;
  std::string figure;
  Style figureStyle = Style::value;
  std::vector<double> history;
  // The value at the top of the sparkline's scale, in the unit of `history`, which need not be the
  // bar's unit.
  std::optional<double> historyTop;
};

// "Mem[||||||||      3.2G/15.6G] ▁▂▃▅", exactly `width` columns.
StyledLine meterCell(const Meter& meter, std::size_t labelWidth, std::size_t width, Look look) {
  StyledLine line;
  std::string label = meter.label;
  if (label.size() < labelWidth) label += std::string(labelWidth - label.size(), ' ');
  line.add(label, Style::label);
  const std::size_t figureWidth = displayWidth(meter.figure);
  std::size_t sparkWidth = width >= 28 ? std::max<std::size_t>(4, width / 4) : 0;
  // The columns between the brackets. It captures sparkWidth by reference, so calling it again
  // after the sparkline is dropped gives the larger room. At width 40 with a 7-column label, the
  // sparkline takes 10 and a blank, the brackets 2, and 20 remain.
  const auto inner = [&] {
    const std::size_t used = labelWidth + 2 + (sparkWidth > 0 ? sparkWidth + 1 : 0);
    return width > used ? width - used : 0;
  };
  // The sparkline goes first when space is short, so that the figure keeps at least four columns
  // of bar beside it.
  if (inner() < figureWidth + 4) sparkWidth = 0;
  const std::size_t room = inner();
  // The subtraction below is unsigned, so the fitted figure must not be wider than `room`.
  const std::string figure = fitText(meter.figure, room);
  // A blank between the bar and its figure, where there is room for one.
  const std::size_t left = room - displayWidth(figure);
  const std::size_t cells = left > 1 ? left - 1 : left;
  line.add("[", Style::dim);
  std::size_t filled = 0;
  double cumulative = 0;
  for (const Segment& segment : meter.segments) {
    // The running sum is rounded, not each part, so rounding errors do not add up. Two parts of
    // 0.25 in 9 cells end at 2 and 5 (2.25 and 4.5 rounded); rounded singly they would fill only 4
    // cells.
    cumulative += std::clamp(segment.fraction, 0.0, 1.0);
    const std::size_t upTo =
        std::min(cells, static_cast<std::size_t>(std::lround(std::min(cumulative, 1.0) * static_cast<double>(cells))));
    // A part too small to reach the next cell draws nothing, but its fraction still counts towards
    // where the following parts end.
    if (upTo > filled) {
      line.add(std::string(upTo - filled, look.monochrome ? segment.mono : '|'), segment.style);
      filled = upTo;
    }
  }
  // `left` rather than `cells`, so this also writes the blank kept before the figure.
  line.add(std::string(left - filled, ' '));
  line.add(figure, meter.figureStyle);
  line.add("]", Style::dim);
  if (sparkWidth > 0) {
    line.add(" ");
    line.add(sparkline(meter.history, sparkWidth, meter.historyTop, look.glyphs), Style::graph);
  }
  return padLine(line, width);
}

std::vector<double> valuesOf(const Series* series) { return series ? series->values() : std::vector<double>{}; }

// The parts are stacked as nice, user, system, steal; iowait gets no segment. Without a share the
// bar is empty and the figure a dash, while the history is still drawn.
Meter cpuMeter(std::string label, const std::optional<CpuShare>& share, const Series* history) {
  Meter meter;
  meter.label = std::move(label);
  if (share) {
    meter.segments = {{share->nice, Style::cpuNice, '+'},
                      {share->user, Style::cpuUser, '|'},
                      {share->system, Style::cpuSystem, '#'},
                      {share->steal, Style::cpuSteal, '~'}};
    meter.figure = format("%.1f%%", share->busy() * 100);
  } else {
    meter.figure = "-";
  }
  meter.history = valuesOf(history);
  // A fixed top rather than the largest value seen, so the graphs of all CPUs can be compared with
  // each other.
  meter.historyTop = 1.0;
  return meter;
}

// Returns the same six meters in the same order whatever is missing, with a text in place of a
// figure. The order is also a ranking: composeHeader cuts from the end when lines are short.
std::vector<Meter> summaryMeters(const HeaderData& data) {
  const HostHistory* history = data.history;
  std::vector<Meter> meters;
  meters.push_back(cpuMeter("CPU", data.cpu ? data.cpu->all : std::nullopt, history ? &history->cpu : nullptr));

  Meter memory;
  memory.label = "Mem";
  Meter swap;
  swap.label = "Swp";
  // A total of zero is treated like no reading, which keeps the divisions below defined.
  if (const auto& info = data.host.memory; info && info->total > 0) {
    const double total = static_cast<double>(info->total);
    memory.segments = {{static_cast<double>(info->used()) / total, Style::memoryUsed, '|'},
                       {static_cast<double>(info->cache()) / total, Style::memoryCache, '*'}};
    memory.figure = humanBytes(static_cast<double>(info->used())) + "/" + humanBytes(total);
    // A machine without swap is a normal state, told apart from an unknown one: it shows a dimmed
    // text instead of the dash.
    if (info->swapTotal > 0) {
      swap.segments = {
          {static_cast<double>(info->swapUsed()) / static_cast<double>(info->swapTotal), Style::swapUsed, '|'}};
      swap.figure =
          humanBytes(static_cast<double>(info->swapUsed())) + "/" + humanBytes(static_cast<double>(info->swapTotal));
    } else {
      swap.figure = "no swap";
      swap.figureStyle = Style::dim;
    }
  } else {
    memory.figure = swap.figure = "-";
  }
  memory.history = valuesOf(history ? &history->memory : nullptr);
  memory.historyTop = 1.0;
  swap.history = valuesOf(history ? &history->swap : nullptr);
  swap.historyTop = 1.0;
  meters.push_back(std::move(memory));
  meters.push_back(std::move(swap));

  Meter load;
  load.label = "Load";
  // At least 1, since it divides the load and is also the top of the load's graph. With 4 CPUs a
  // load of 3.0 gives 0.75: three quarters of the bar, in the warm style.
  const double cpus = std::max<double>(1, data.cpu ? static_cast<double>(data.cpu->online) : 1);
  if (const auto& average = data.host.load) {
    const double perCpu = average->one / cpus;
    load.segments = {{perCpu, level(perCpu, 0.7, 1.0), '|'}};
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", average->one, average->five, average->fifteen);
    load.figure = text;
  } else {
    load.figure = "-";
  }
  load.history = valuesOf(history ? &history->load : nullptr);
  load.historyTop = cpus;
  meters.push_back(std::move(load));

  Meter temperature;
  temperature.label = "Temp";
  if (data.celsius) {
    // The bar runs from 0 to 100 degrees, matching the graph's top below; 70 fills seven tenths
    // and turns warm, 85 turns hot.
    temperature.segments = {{*data.celsius / 100.0, level(*data.celsius, 70, 85), '|'}};
    temperature.figure = format("%.1f C", *data.celsius);
    temperature.figureStyle = level(*data.celsius, 70, 85);
  } else {
    temperature.figure = data.temperatureFailed ? "failed" : "no sensor";
    temperature.figureStyle = data.temperatureFailed ? Style::error : Style::dim;
  }
  temperature.history = valuesOf(history ? &history->temperature : nullptr);
  temperature.historyTop = 100.0;
  meters.push_back(std::move(temperature));

  Meter energy;
  energy.label = "Energy";
  const std::vector<double> energyHistory = valuesOf(history ? &history->energy : nullptr);
  // Energy has no natural maximum, so the scale comes from the history. Bar and graph use the same
  // top and can be read against each other; a current value above it simply fills the bar, because
  // meterCell clamps.
  const double energyTop = niceTop(energyHistory, 1.0);
  if (data.energy) {
    energy.segments = {{*data.energy / energyTop, Style::warm, '|'}};
    energy.figure = format("%.1f", *data.energy);
  } else {
    energy.figure = data.energyFailed ? "failed" : "waiting";
    energy.figureStyle = data.energyFailed ? Style::error : Style::dim;
  }
  energy.history = energyHistory;
  energy.historyTop = energyTop;
  meters.push_back(std::move(energy));
  return meters;
}

// Builds the left part, the optional parts and the service's state separately, so that their
// widths can be weighed before anything is joined.
StyledLine titleLine(const HeaderData& data, std::size_t width) {
  StyledLine left;
  left.add("tessary top", Style::title);
  left.add(" " + data.clock);
  std::vector<StyledLine> parts;
  // The counts are left out in the measuring state, which is also the default; headerText follows
  // the same rule.
  if (data.service.kind != ServiceState::Kind::measuring) {
    parts.push_back(StyledLine()
                        .add(std::to_string(data.processes), Style::value)
                        .add(" processes, ")
                        .add(std::to_string(data.shown), Style::value)
                        .add(" shown"));
  }
  if (data.host.uptimeSeconds) parts.push_back(StyledLine().add("up " + uptimeText(*data.host.uptimeSeconds)));
  if (data.host.load) {
    parts.push_back(StyledLine()
                        .add(std::to_string(data.host.load->tasks) + " tasks, ")
                        .add(std::to_string(data.host.load->runnable), Style::value)
                        .add(" running"));
  }
  const Style serviceStyle = data.service.kind == ServiceState::Kind::failing  ? Style::error
                             : data.service.kind == ServiceState::Kind::notice ? Style::warning
                                                                               : Style::dim;
  StyledLine right;
  right.add(data.service.text, serviceStyle);
  // The service's state always shows; the other parts as far as they fit, in order.
  StyledLine line = left;
  for (const StyledLine& part : parts) {
    // 3 is the width of the separator and 2 the smallest gap before the state. After a 20-column
    // title and clock, a part of 25 with a state of 9 needs 59 columns. The loop stops at the
    // first part that does not fit, so a shorter later one never takes its place.
    if (line.width() + 3 + part.width() + 2 + right.width() > width) break;
    line.add(" - ", Style::dim).add(part);
  }
  const std::size_t used = line.width();
  // Parts were added only with room for the state, so this fails only when title, clock and state
  // alone are too wide. The 13 below is the 11-column title and two blanks.
  if (used + 2 + right.width() <= width) {
    line.add(std::string(width - used - right.width(), ' ')).add(right);
    return line;
  }
  // Too narrow for both: the service's state wins.
  return fitLine(
      right.width() + 13 <= width ? StyledLine().add("tessary top", Style::title).add("  ").add(right) : right, width);
}

// One cell per CPU, its height and colour its use: "Cores ▁▃█▂▁".
std::vector<StyledLine> coreStrip(const HeaderData& data, std::size_t width, std::size_t maxLines, Look look) {
  std::vector<StyledLine> lines;
  // With fewer than two CPUs a strip would add nothing to the total's meter. An empty result means
  // no strip, and the caller adds no line.
  if (!data.cpu || data.cpu->cpus.size() < 2 || maxLines == 0 || width < 12) return lines;
  const std::string label = "Cores ";
  StyledLine line;
  line.add(label, Style::label);
  for (const auto& [number, share] : data.cpu->cpus) {
    if (line.width() + 1 > width) {
      // The line being filled counts as well, hence the + 1. CPUs beyond the last line are not
      // shown: 80 columns hold 74 cells after the label, so two lines show 148 CPUs.
      if (lines.size() + 1 == maxLines) break;
      lines.push_back(line);
      line = StyledLine();
      // Indents by the label's width, so cells of both lines stand under each other.
      line.add(std::string(label.size(), ' '));
    }
    const double busy = share.busy();
    line.add(sparkline({busy}, 1, 1.0, look.glyphs), level(busy, 0.6, 0.9));
  }
  lines.push_back(line);
  return lines;
}

// Meters in `columns` columns of `width` (with one blank between them), filled column by
// column: exactly `rows` lines.
std::vector<StyledLine> grid(const std::vector<Meter>& meters, std::size_t labelWidth, std::size_t columns,
                             std::size_t rows, const std::vector<std::size_t>& widths, Look look) {
  // `widths` needs an entry for each column. The returned lines all have a cell in every column,
  // even past the last meter, so what is appended on the right stays aligned.
  std::vector<StyledLine> lines(rows);
  for (std::size_t column = 0; column < columns; ++column) {
    for (std::size_t row = 0; row < rows; ++row) {
      if (column > 0) lines[row].add(" ");
      // With six meters in two columns of three rows, the first line holds meters 0 and 3.
      const std::size_t index = column * rows + row;
      lines[row].add(index < meters.size() ? meterCell(meters[index], labelWidth, widths[column], look)
                                           : padLine(StyledLine(), widths[column]));
    }
  }
  return lines;
}

// Rounds up: 6 meters in 4 columns need 2 rows.
std::size_t ceilDivide(std::size_t a, std::size_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

// Widths of `count` columns sharing `width` with a blank between each two.
std::vector<std::size_t> columnWidths(std::size_t width, std::size_t count) {
  // `count` must be at least 1. When the blanks alone would use up the width, each column still
  // gets one, and the result is then wider than `width`.
  const std::size_t room = width > count - 1 ? width - (count - 1) : count;
  std::vector<std::size_t> widths(count, room / count);
  // The remainder goes to the last columns: 100 columns shared by three leave 98, split as 32, 33
  // and 33.
  for (std::size_t i = 0; i < room % count; ++i) ++widths[count - 1 - i];
  return widths;
}

}  // namespace

std::string uptimeText(double seconds) {
  const auto total = static_cast<long long>(seconds);
  // Whole seconds, rounded towards zero. 273900 gives 3 days, 76 % 24 = 4 hours and 4565 % 60 = 5
  // minutes; the seconds appear only under a day.
  const long long days = total / 86400, hours = total / 3600 % 24, minutes = total / 60 % 60, rest = total % 60;
  char text[64];
  if (days > 0) {
    std::snprintf(text, sizeof text, "%lld day%s, %02lld:%02lld", days, days == 1 ? "" : "s", hours, minutes);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", hours, minutes, rest);
  }
  return text;
}

std::vector<StyledLine> composeHeader(const HeaderData& data, std::size_t width, std::size_t maxLines, Look look) {
  std::vector<StyledLine> lines;
  lines.push_back(titleLine(data, width));
  // Raised to 2 so that `room` below is at least 1 and cannot wrap around.
  maxLines = std::max<std::size_t>(maxLines, 2);
  const std::size_t room = maxLines - 1;

  std::vector<Meter> summary = summaryMeters(data);
  std::vector<Meter> cores;
  std::size_t coreLabelWidth = 1;
  if (data.cpu && data.cpu->cpus.size() > 1) {
    const HostHistory* history = data.history;
    // The width is taken from the last CPU's number plus a blank, so the labels line up only if
    // the list is in ascending order.
    coreLabelWidth = std::to_string(data.cpu->cpus.back().first).size() + 1;
    for (const auto& [number, share] : data.cpu->cpus) {
      const Series* series = nullptr;
      if (history) {
        // A CPU without a recorded series is still shown, with an empty graph.
        const auto found = history->cpus.find(number);
        if (found != history->cpus.end()) series = &found->second;
      }
      cores.push_back(cpuMeter(std::to_string(number), share, series));
    }
  }
  constexpr std::size_t summaryLabel = 7;
  // A column of meters is worth having from 40 columns of screen on; a narrower screen still gets
  // one.
  const std::size_t columns = std::max<std::size_t>(1, width / 40);

  // One meter per CPU beside the summary, where some split of the columns fits the lines.
  if (!cores.empty() && columns >= 2) {
    // room + 1 stands for "nothing fits". Every split leaves the summary at least one column, and
    // on a tie the split with more CPU columns stays. With 8 CPUs, 6 summary meters and 4 columns,
    // the splits 3, 2 and 1 need 6, 4 and 8 rows, so 2 wins.
    std::size_t bestRows = room + 1, bestCoreColumns = 0;
    for (std::size_t coreColumns = columns - 1; coreColumns >= 1; --coreColumns) {
      const std::size_t rows =
          std::max(ceilDivide(cores.size(), coreColumns), ceilDivide(summary.size(), columns - coreColumns));
      if (rows < bestRows) bestRows = rows, bestCoreColumns = coreColumns;
    }
    if (bestRows <= room) {
      // Computed for all columns at once, then divided between the two grids; the blank between
      // the grids is already counted here and added when the rows are joined.
      const std::vector<std::size_t> widths = columnWidths(width, columns);
      const std::vector<std::size_t> coreWidths(widths.begin(), widths.begin() + static_cast<long>(bestCoreColumns));
      const std::vector<std::size_t> summaryWidths(widths.begin() + static_cast<long>(bestCoreColumns), widths.end());
      const std::vector<StyledLine> left = grid(cores, coreLabelWidth, bestCoreColumns, bestRows, coreWidths, look);
      // The summary's columns share its meters evenly; lines it does not need stay blank.
      const std::size_t summaryRows = ceilDivide(summary.size(), columns - bestCoreColumns);
      std::vector<StyledLine> right =
          grid(summary, summaryLabel, columns - bestCoreColumns, summaryRows, summaryWidths, look);
      // bestRows is never below summaryRows, so this only adds lines. The inner min keeps the
      // unsigned subtraction from wrapping.
      right.resize(bestRows, padLine(StyledLine(), width - std::min(width, left.front().width() + 1)));
      for (std::size_t row = 0; row < bestRows; ++row) lines.push_back(StyledLine(left[row]).add(" ").add(right[row]));
      return lines;
    }
  }
  // Else the CPUs as a strip, and the summary below in as many columns as fit.
  const std::size_t summaryRows = std::min(room, ceilDivide(summary.size(), columns));
  const std::size_t stripRoom = room > summaryRows ? room - summaryRows : 0;
  for (StyledLine& line : coreStrip(data, width, std::min<std::size_t>(stripRoom, 2), look)) {
    lines.push_back(fitLine(line, width));
  }
  // With fewer lines than meters in one column, the last meters (energy, temperature, ...) go.
  const std::size_t summaryColumns =
      std::min(columns, ceilDivide(summary.size(), std::max<std::size_t>(summaryRows, 1)));
  // Keeps what the grid can hold: one column with a room of 4 keeps CPU, Mem, Swp and Load.
  summary.resize(std::min(summary.size(), summaryRows * summaryColumns));
  if (summaryRows > 0) {
    for (StyledLine& line :
         grid(summary, summaryLabel, summaryColumns, summaryRows, columnWidths(width, summaryColumns), look)) {
      lines.push_back(fitLine(line, width));
    }
  }
  return lines;
}

std::vector<std::string> headerText(const HeaderData& data) {
  std::vector<std::string> lines;
  std::string first = "tessary top - " + data.clock + " - " + data.service.text;
  if (data.service.kind != ServiceState::Kind::measuring) {
    first += " - " + std::to_string(data.processes) + " processes, " + std::to_string(data.shown) + " shown";
  }
  lines.push_back(first);

  // Uptime and load are each optional; the line is dropped when both are missing, unlike the CPU
  // line, which then shows a dash.
  std::string machine;
  if (data.host.uptimeSeconds) machine = "Up " + uptimeText(*data.host.uptimeSeconds);
  if (data.host.load) {
    char text[96];
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f - %u tasks, %u running", data.host.load->one,
                  data.host.load->five, data.host.load->fifteen, data.host.load->tasks, data.host.load->runnable);
    machine += (machine.empty() ? "" : " - ") + std::string(text);
  }
  if (!machine.empty()) lines.push_back(machine);

  std::string cpu = "CPU ";
  if (data.cpu && data.cpu->all) {
    // The shares are fractions, so each is scaled to percent here. iowait is listed here although
    // the bars leave it out.
    const CpuShare& share = *data.cpu->all;
    char text[160];
    std::snprintf(text, sizeof text, "%.1f%% of %zu CPUs: user %.1f, system %.1f, nice %.1f, steal %.1f, iowait %.1f",
                  share.busy() * 100, data.cpu->online, share.user * 100, share.system * 100, share.nice * 100,
                  share.steal * 100, share.wait * 100);
    cpu += text;
  } else {
    cpu += "-";
  }
  lines.push_back(cpu);

  if (const auto& info = data.host.memory) {
    lines.push_back("Memory " + humanBytes(static_cast<double>(info->used())) + " used, " +
                    humanBytes(static_cast<double>(info->cache())) + " cache, of " +
                    humanBytes(static_cast<double>(info->total)) + " - swap " +
                    humanBytes(static_cast<double>(info->swapUsed())) + " used of " +
                    humanBytes(static_cast<double>(info->swapTotal)));
  }
  // The note has two roles: it names the sensor beside a value, and stands alone as the
  // explanation when there is none. The energy note works the same way.
  std::string temperature = "CPU temperature: ";
  temperature +=
      data.celsius ? format("%.1f C", *data.celsius) + " (" + data.temperatureNote + " sensor)" : data.temperatureNote;
  std::string energy = " - energy impact: ";
  energy += data.energy ? format("%.1f", *data.energy) + " in all, averaged over the last " + data.energyNote
                        : data.energyNote;
  lines.push_back(temperature + energy);
  return lines;
}

}  // namespace tessary::cli
