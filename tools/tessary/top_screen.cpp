#include "top_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli_output.h"
#include "top_sparkline.h"
#include "top_tree.h"

namespace tessary::cli {
namespace {

std::string totalsLine(const std::vector<TopRow>& rows, const std::vector<ArrangedRow>& shown) {
  double cpu = 0, energy = 0, disk = 0, gpu = 0, footprint = 0;
  for (const ArrangedRow& arranged : shown) {
    const TopRow& row = rows[arranged.row];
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

// The history column shows the sort column's measure, CPU when that is no measure.
Measure historyMeasure(Column key) {
  switch (key) {
    case Column::energy: return Measure::energy;
    case Column::footprint: return Measure::footprint;
    case Column::disk: return Measure::disk;
    case Column::gpu: return Measure::gpu;
    default: return Measure::cpu;
  }
}

const char* measureLabel(Measure measure) {
  switch (measure) {
    case Measure::energy: return "ENERGY";
    case Measure::footprint: return "FOOTPRINT";
    case Measure::disk: return "DISK/s";
    case Measure::gpu: return "GPUms/s";
    default: return "CPU%";
  }
}

// Lines of the header, at most: two fifths of the height, leaving the table four lines.
std::size_t headerBudget(std::size_t height) {
  const std::size_t share = height * 2 / 5;
  return std::clamp<std::size_t>(share, 2, height > 6 ? height - 6 : 2);
}

bool shapeHasCommand(const ViewState& view) { return view.command; }

}  // namespace

std::vector<ArrangedRow> arrange(const std::vector<TopRow>& rows, const ViewState& view, const CollapsedSet& collapsed,
                                 Glyphs glyphs) {
  std::vector<std::size_t> matching;
  matching.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (matches(rows[i], view.filter)) matching.push_back(i);
  }
  std::vector<ArrangedRow> arranged;
  arranged.reserve(matching.size());
  if (view.tree) {
    // The tree of the matching rows: those whose parent is filtered out become roots.
    std::vector<TopRow> subset;
    subset.reserve(matching.size());
    for (std::size_t i : matching) subset.push_back(rows[i]);
    for (TreeLine& line : buildTree(subset, view.order, collapsed, glyphs)) {
      arranged.push_back({matching[line.row], std::move(line.branches)});
    }
    return arranged;
  }
  std::stable_sort(matching.begin(), matching.end(),
                   [&](std::size_t a, std::size_t b) { return before(rows[a], rows[b], view.order); });
  for (std::size_t i : matching) arranged.push_back({i, {}});
  return arranged;
}

std::string viewSummary(const ViewState& view) {
  const bool ascending = ascendingByDefault(view.order.key) != view.order.reversed;
  const bool measure = !ascendingByDefault(view.order.key);
  std::string summary =
      std::string("Sorted by ") + columnLabel(view.order.key) + " (" +
      (measure ? (ascending ? "lowest first" : "highest first") : (ascending ? "ascending" : "descending")) + ")";
  if (view.tree) summary += ", as a tree";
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

std::string emptyTableText(const Frame& frame, const ViewState& view) {
  if (frame.measuring) return "measuring...";
  if (frame.rows.empty()) return "No processes listed";
  std::string why;
  if (!view.filter.user.empty()) why += "user " + view.filter.user;
  if (!view.filter.name.empty())
    why += std::string(why.empty() ? "" : ", ") + "name contains \"" + view.filter.name + "\"";
  if (!view.filter.pids.empty()) why += std::string(why.empty() ? "" : ", ") + "the pids given";
  std::string text = "No process matches: " + why;
  // The service lists other users' processes only to themselves and to nobody else.
  if (!view.filter.user.empty()) text += " (other users' processes are not shown to you)";
  return text + " - = clears the filters";
}

Screen composeScreen(const Frame& frame, const std::vector<ArrangedRow>& arranged, const ViewState& view,
                     const ScreenRequest& request, Selection& selection, const ScreenHooks& hooks) {
  const std::size_t width = std::max<std::size_t>(request.width, 1);
  const std::size_t height = std::max<std::size_t>(request.height, 1);
  Screen screen;
  std::vector<StyledLine> header = composeHeader(frame.header, width, headerBudget(height), request.look);
  // A terminal too small for anything but the header and the status line shows those.
  if (header.size() + 3 > height) header.resize(height > 3 ? height - 3 : 0);

  std::vector<ProcessKey> keys;
  keys.reserve(arranged.size());
  for (const ArrangedRow& row : arranged) keys.push_back({frame.rows[row.row].pid, frame.rows[row.row].start});

  // The lines below the header: totals, column header, rows, the detail pane, status.
  const std::size_t fixedLines = header.size() + 3;
  const std::size_t area = height > fixedLines ? height - fixedLines : 0;
  std::size_t detailHeight = 0;
  if (request.detail && selection.key()) {
    detailHeight = std::min<std::size_t>(area > 3 ? area - 3 : 0, std::max<std::size_t>(8, area * 3 / 5));
    detailHeight = std::min<std::size_t>(detailHeight, 16);
  }
  screen.tableRoom = area - detailHeight;
  selection.follow(keys, screen.tableRoom);

  for (StyledLine& line : header) screen.lines.push_back(std::move(line));
  screen.lines.push_back(fitLine(StyledLine().add(totalsLine(frame.rows, arranged), Style::dim), width));

  const TableShape shape{true, shapeHasCommand(view), view.tree};
  screen.layout = layoutColumns(width, shape);
  const Measure measure = historyMeasure(view.order.key);
  const std::size_t slots = frame.histories ? ProcessHistories::slotCount : 0;
  const std::string historyLabel =
      std::string(measureLabel(measure)) + " " + spanText(slots, frame.histories ? frame.histories->slotSeconds() : 1);
  StyledLine columns;
  columns.fill = Style::columnHeader;
  const std::string headerText = headerLine(screen.layout, view.order, historyLabel);
  // The sort column's label stands out within the header bar.
  std::size_t at = 0;
  for (const ColumnSlot& slot : screen.layout) {
    if (slot.offset >= headerText.size()) break;
    const std::size_t end =
        &slot == &screen.layout.back() ? headerText.size() : std::min(headerText.size(), slot.offset + slot.width);
    if (slot.offset > at) columns.add(headerText.substr(at, slot.offset - at), Style::columnHeader);
    columns.add(headerText.substr(slot.offset, end - slot.offset),
                slot.column == view.order.key ? Style::sortedColumn : Style::columnHeader);
    at = end;
  }
  screen.columnHeader = screen.lines.size();
  screen.lines.push_back(fitLine(columns, width));

  // The rows in view, with their history scaled alike (CPU to one core).
  screen.firstRow = screen.lines.size();
  const bool hasHistory = std::any_of(screen.layout.begin(), screen.layout.end(),
                                      [](const ColumnSlot& slot) { return slot.column == Column::history; });
  const bool hasCommand = std::any_of(screen.layout.begin(), screen.layout.end(),
                                      [](const ColumnSlot& slot) { return slot.column == Column::command; });
  std::size_t historyWidth = 0;
  for (const ColumnSlot& slot : screen.layout) {
    if (slot.column == Column::history) historyWidth = slot.width;
  }
  const std::size_t first = selection.top();
  const std::size_t count = std::min(screen.tableRoom, arranged.size() > first ? arranged.size() - first : 0);
  std::vector<std::vector<double>> histories(count);
  double historyTop = measure == Measure::cpu ? 100.0 : 0.0;
  if (hasHistory && frame.histories) {
    std::vector<double> all;
    for (std::size_t i = 0; i < count; ++i) {
      const TopRow& row = frame.rows[arranged[first + i].row];
      histories[i] = squeeze(frame.histories->of({row.pid, row.start}, measure), historyWidth);
      all.insert(all.end(), histories[i].begin(), histories[i].end());
    }
    if (measure != Measure::cpu) historyTop = niceTop(all, 0);
  }
  const std::optional<std::size_t> selected = selection.index();
  for (std::size_t i = 0; i < count; ++i) {
    TopRow row = frame.rows[arranged[first + i].row];
    if (hasCommand && hooks.commandOf) row.commandLine = hooks.commandOf(row);
    RowExtras extras;
    extras.branches = arranged[first + i].branches;
    if (hasHistory) {
      extras.history = sparkline(histories[i], historyWidth, historyTop > 0 ? std::optional(historyTop) : std::nullopt,
                                 request.look.glyphs);
    }
    StyledLine line = fitLine(styledRow(row, screen.layout, extras), width);
    if (selected && *selected == first + i) line = restyled(line, Style::selected);
    screen.lines.push_back(std::move(line));
  }
  screen.rowsShown = count;
  if (count == 0 && screen.tableRoom > 0) {
    screen.lines.push_back(
        fitLine(StyledLine().add(emptyTableText(frame, view), frame.measuring ? Style::dim : Style::warning), width));
  }
  while (screen.lines.size() < screen.firstRow + screen.tableRoom) screen.lines.push_back(StyledLine());

  if (detailHeight > 0 && hooks.detailOf) {
    for (StyledLine& line : composeDetail(hooks.detailOf(*selection.key()), width, detailHeight, request.look)) {
      screen.lines.push_back(std::move(line));
    }
  }
  while (screen.lines.size() + 1 < height) screen.lines.push_back(StyledLine());
  screen.lines.resize(height - 1);
  screen.lines.push_back(fitLine(request.status, width));
  return screen;
}

std::string batchFrame(const Frame& frame, const ViewState& view, std::optional<std::size_t> width,
                       const std::function<std::string(const TopRow&)>& commandOf) {
  const std::vector<ArrangedRow> arranged = arrange(frame.rows, view, {}, Glyphs::ascii);
  std::vector<std::string> lines = headerText(frame.header);
  lines.push_back(totalsLine(frame.rows, arranged));
  lines.push_back(viewSummary(view));
  const std::vector<ColumnSlot> layout = layoutColumns(width, TableShape{false, view.command, view.tree});
  lines.push_back(headerLine(layout, view.order));
  for (const ArrangedRow& arranged : arranged) {
    TopRow row = frame.rows[arranged.row];
    if (view.command && commandOf) row.commandLine = commandOf(row);
    RowExtras extras;
    extras.branches = arranged.branches;
    lines.push_back(rowLine(row, layout, extras));
  }
  if (arranged.empty()) lines.push_back(emptyTableText(frame, view));
  std::string text;
  for (const std::string& line : lines) {
    const std::string fitted = width ? fitText(line, *width) : fitText(line, displayWidth(line));
    // Trailing blanks are layout, not content.
    text += fitted.substr(0, fitted.find_last_not_of(' ') + 1) + "\n";
  }
  return text;
}

std::vector<std::string> helpLines() {
  return {
      "tessary top: keys",
      "  Up Down PgUp PgDn Home End  select a process (or click it)",
      "  Enter     the selected process in detail, with its history; Esc closes it",
      "  t         the tree of processes by parent      + -  expand, collapse a branch",
      "  /         search names and command lines       n    the next match",
      "  u o       show one user; names containing a text (any case)   =  clear both",
      "  P E M D G N C   sort by CPU%, ENERGY, FOOTPRINT, DISK/s, GPUms/s, PID, NAME",
      "  < >       sort by the column left or right     R    reverse (or the same key)",
      "  d s       change the refresh interval          space  refresh now",
      "  c         command lines on or off              z    colour or monochrome",
      "  m         the mouse on or off (click a header to sort by it)",
      "  h ?       this help                            q    quit (settings are saved)",
      "",
      "  CPU%       CPU time per second; 100 is one core busy; never above what its",
      "             threads can use (their count times 100, at most every CPU)",
      "  ENERGY     energy impact: mW above idle, averaged over the sampler's window",
      "  FOOTPRINT  memory footprint: anonymous resident memory plus swapped out",
      "             (not RSS: file-backed and shared pages are not counted)",
      "  DISK/s     bytes read and written per second   GPUms/s  GPU time per second",
      "  HISTORY    the sort column's measure over the last minute (CPU otherwise)",
      "  Meters     CPU: nice, user, system, steal; Mem: used, cache; Load per CPU",
      "",
      "The sort column's label ends in v (highest first) or ^ (lowest first).",
      "Press any key to go back.",
  };
}

}  // namespace tessary::cli
