#include "top_screen_text.h"

#include <cstdio>

#include "cli_output.h"

namespace tessary::cli {
namespace {

std::string fitted(const std::string& line, std::optional<std::size_t> width) {
  return width ? fitText(line, *width) : fitText(line, displayWidth(line));
}

std::string totalsLine(const std::vector<TopRow>& rows) {
  double cpu = 0, energy = 0, disk = 0, gpu = 0, footprint = 0;
  for (const TopRow& row : rows) {
    cpu += row.cpuPercent.value_or(0);
    energy += row.energyImpact.value_or(0);
    disk += row.diskBytesPerSecond.value_or(0);
    gpu += row.gpuMillisecondsPerSecond.value_or(0);
    footprint += static_cast<double>(row.footprint.value_or(0));
  }
  char line[160];
  std::snprintf(line, sizeof line, "Shown total: CPU %.1f%%, energy %.1f, footprint %s, disk %s/s, GPU %.1f ms/s", cpu,
                energy, cli::humanBytes(footprint).c_str(), cli::humanBytes(disk).c_str(), gpu);
  return line;
}

}  // namespace

std::string viewSummary(const ViewState& view) {
  const bool ascending = ascendingByDefault(view.order.key) != view.order.reversed;
  const bool measure = !ascendingByDefault(view.order.key);
  std::string summary = std::string("Sorted by ") + columnLabel(view.order.key) + " (" +
                        (measure ? (ascending ? "lowest first" : "highest first") : (ascending ? "ascending" : "descending")) +
                        ")";
  if (!view.filter.user.empty()) summary += "; user " + view.filter.user;
  if (!view.filter.name.empty()) summary += "; name contains \"" + view.filter.name + "\"";
  if (!view.filter.pids.empty()) {
    summary += "; pid";
    for (std::size_t i = 0; i < view.filter.pids.size(); ++i) {
      summary += (i == 0 ? " " : ",") + std::to_string(view.filter.pids[i]);
    }
  }
  return summary;
}

ScreenText composeScreen(const Measurements& measurements, const ViewState& view, std::optional<std::size_t> width,
                         std::optional<std::size_t> rowRoom, const std::string& status) {
  std::vector<TopRow> shown;
  for (const TopRow& row : measurements.rows) {
    if (matches(row, view.filter)) shown.push_back(row);
  }
  sortRows(shown, view.order);

  ScreenText screen;
  screen.layout = layoutColumns(width);
  const std::string count = measurements.measuring
                                ? "measuring..."
                                : std::to_string(measurements.rows.size()) + " processes, " +
                                      std::to_string(shown.size()) + " shown";
  screen.lines.push_back(fitted("tessary top - " + measurements.clock + " - service version " +
                                    std::to_string(measurements.serviceVersion) + " - " + count,
                                width));
  screen.lines.push_back(
      fitted("CPU temperature: " + measurements.temperature + " - energy impact: " + measurements.energy, width));
  screen.lines.push_back(fitted(totalsLine(shown), width));
  screen.lines.push_back(fitted(status, width));
  screen.columnHeader = screen.lines.size();
  screen.lines.push_back(headerLine(screen.layout, view.order));
  for (std::size_t i = 0; i < shown.size() && (!rowRoom || i < *rowRoom); ++i) {
    screen.lines.push_back(rowLine(shown[i], screen.layout));
  }
  return screen;
}

std::string batchFrame(const Measurements& measurements, const ViewState& view, std::optional<std::size_t> width) {
  std::string text;
  for (const std::string& line : composeScreen(measurements, view, width, std::nullopt, viewSummary(view)).lines) {
    // Trailing blanks are layout, not content.
    text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
  }
  return text;
}

std::vector<std::string> helpLines() {
  return {
      "tessary top: keys",
      "",
      "  P  sort by CPU%        E  sort by ENERGY      M  sort by FOOTPRINT",
      "  D  sort by DISK/s      G  sort by GPUms/s     N  sort by PID",
      "  C  sort by NAME        < >  sort by the column left or right",
      "  R  reverse the order (the same sort key twice does too)",
      "  u  show one user only  o  show names containing a text (any case)",
      "  =  clear the filters   space  refresh now",
      "  h ?  this help         q  quit",
      "",
      "Columns",
      "  CPU%       CPU time per second; 100 is one core busy",
      "  ENERGY     energy impact per second in mW (power above idle), averaged",
      "             over the sampler's window",
      "  FOOTPRINT  memory footprint: anonymous resident memory plus swapped out",
      "             (not RSS: file-backed and shared pages are not counted)",
      "  DISK/s     bytes read and written per second",
      "  GPUms/s    GPU time in milliseconds per second",
      "  NAME       cut names end in \"+\"",
      "",
      "The sort column's label ends in v (highest first) or ^ (lowest first).",
      "Press any key to go back.",
  };
}

}  // namespace tessary::cli
