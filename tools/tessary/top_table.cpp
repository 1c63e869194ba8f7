/*
 * Turns process samples into table rows, orders and filters them, and lays them out as text of a
 * measured width. joinRows builds the rows, before and matches decide order and membership, and
 * layoutColumns fixes the slots that headerLine and styledRow both follow, which keeps labels
 * above their figures. Widths are counted in terminal columns by one character walk, which
 * displayWidth, fitText and asciiOnly share, so measuring and cutting agree.
 */
#include "top_table.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "cli_output.h"
#include "protocol/visible_name.h"

namespace tessary::cli {

// Gives one row per rate, in the same order. `visibleNames`, when given, runs parallel to `rates`:
// it needs an entry, not null, for each of them.
std::vector<TopRow> joinRows(const std::vector<client::ProcessRate>& rates,
                             const std::optional<protocol::EnergyReport>& energy,
                             const std::function<Owner(std::int32_t)>& ownerOf,
                             const std::vector<const std::string*>* visibleNames) {
  std::vector<TopRow> rows;
  rows.reserve(rates.size());
  for (std::size_t i = 0; i < rates.size(); ++i) {
    const client::ProcessRate& rate = rates[i];
    TopRow row;
    row.pid = rate.id;
    row.start = rate.start;
    Owner owner = ownerOf(rate.id);
    row.uid = owner.uid;
    row.user = std::move(owner.name);
    row.name = visibleNames != nullptr ? *(*visibleNames)[i] : protocol::visibleName(rate.name);
    row.cpuPercent = rate.cpuPercent;
    row.footprint = rate.memory;
    row.diskBytesPerSecond = rate.diskBytesPerSecond;
    row.gpuMillisecondsPerSecond = rate.gpuMillisecondsPerSecond;
    rows.push_back(std::move(row));
  }
  // Without energy readings the rows go out with no energy figure, which shows as "-" and sorts
  // last.
  if (!energy || !energy->processes) return rows;
  // Sorted by pid for the join; the rows keep their order.
  std::vector<const protocol::ProcessReading*> readings;
  for (const protocol::ProcessReading& reading : *energy->processes) readings.push_back(&reading);
  // Sorts pointers, so the report itself is not moved or copied. The sort is stable and
  // lower_bound finds the first match, so of two readings with one pid the earlier in the report
  // counts.
  std::stable_sort(readings.begin(), readings.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (TopRow& row : rows) {
    const auto found =
        std::lower_bound(readings.begin(), readings.end(), row.pid,
                         [](const protocol::ProcessReading* reading, std::int32_t pid) { return reading->id < pid; });
    if (found != readings.end() && (*found)->id == row.pid) row.energyImpact = (*found)->energyImpact;
  }
  return rows;
}

// before and headerLine must agree on this: compareBy puts these columns lowest first and the
// figures highest first.
bool ascendingByDefault(Column key) { return key == Column::pid || key == Column::name || key == Column::user; }

namespace {

std::optional<double> measureOf(const TopRow& row, Column key) {
  switch (key) {
    case Column::cpu: return row.cpuPercent;
    case Column::energy: return row.energyImpact;
    case Column::footprint:
      return row.footprint ? std::optional<double>(static_cast<double>(*row.footprint)) : std::nullopt;
    case Column::disk: return row.diskBytesPerSecond;
    case Column::gpu: return row.gpuMillisecondsPerSecond;
    default: return std::nullopt;
  }
}

// -1, 0, 1 in the column's natural order (absent last is handled by the caller).
int compareBy(const TopRow& a, const TopRow& b, Column key) {
  switch (key) {
    case Column::pid: return a.pid < b.pid ? -1 : a.pid > b.pid;
    case Column::name: return a.name < b.name ? -1 : a.name > b.name;
    case Column::user: return a.user < b.user ? -1 : a.user > b.user;
    default: break;
  }
  // Both figures must be there; before checks that with present before it calls this.
  const double x = *measureOf(a, key), y = *measureOf(b, key);
  return x > y ? -1 : x < y;  // highest first
}

// Text and pid columns always have a value. A column with neither text nor a figure counts as
// absent in every row, which leaves the order to the pid.
bool present(const TopRow& row, Column key) {
  return key == Column::pid || key == Column::name || key == Column::user || measureOf(row, key).has_value();
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which bytes above 127 can be as plain char, hence
  // the cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The order that sortRows uses. With CPU at 80, 5 and absent, the normal order is 80, 5, absent
// and the reversed one 5, 80, absent.
bool before(const TopRow& a, const TopRow& b, SortOrder order) {
  const bool hasA = present(a, order.key), hasB = present(b, order.key);
  if (hasA != hasB) return hasA;  // absent figures last, whichever the direction
  if (hasA) {
    const int compared = compareBy(a, b, order.key);
    if (compared != 0) return order.reversed ? compared > 0 : compared < 0;
  }
  // Equal or absent figures go by pid, lowest first in both directions, so that tied rows do not
  // swap places between refreshes.
  return a.pid < b.pid;
}

void sortRows(std::vector<TopRow>& rows, SortOrder order) {
  std::stable_sort(rows.begin(), rows.end(), [order](const TopRow& a, const TopRow& b) { return before(a, b, order); });
}

bool sortable(Column column) {
  return std::find(std::begin(sortableColumns), std::end(sortableColumns), column) != std::end(sortableColumns);
}

// A row must pass every part of the filter that is set; an empty part lets all rows through. The
// user may be given by name or as a numeric uid, and the name matches anywhere, with case ignored
// by lower.
bool matches(const TopRow& row, const Filter& filter) {
  if (!filter.user.empty() && row.user != filter.user && (!row.uid || std::to_string(*row.uid) != filter.user)) {
    return false;
  }
  if (!filter.pids.empty() && std::find(filter.pids.begin(), filter.pids.end(), row.pid) == filter.pids.end()) {
    return false;
  }
  return filter.name.empty() || lower(row.name).find(lower(filter.name)) != std::string::npos;
}

bool mentions(const TopRow& row, const std::string& text) {
  // Unlike an empty filter name, an empty search text matches nothing.
  if (text.empty()) return false;
  const std::string wanted = lower(text);
  return lower(row.name).find(wanted) != std::string::npos || lower(row.commandLine).find(wanted) != std::string::npos;
}

const char* columnLabel(Column column) {
  switch (column) {
    case Column::pid: return "PID";
    case Column::user: return "USER";
    case Column::cpu: return "CPU%";
    case Column::energy: return "ENERGY";
    case Column::footprint: return "FOOTPRINT";
    case Column::disk: return "DISK/s";
    case Column::gpu: return "GPUms/s";
    case Column::history: return "HISTORY";
    case Column::name: return "NAME";
    case Column::command: return "COMMAND";
  }
  return "?";
}

namespace {

// Each width leaves room for the label and its sort mark.
std::size_t widthOf(Column column) {
  switch (column) {
    case Column::pid: return 7;
    case Column::user: return 8;
    case Column::cpu: return 6;
    case Column::energy: return 7;
    case Column::footprint: return 10;
    case Column::disk: return 8;
    case Column::gpu: return 8;
    case Column::history: return 12;
    // NAME and COMMAND have no width of their own; layoutColumns sets theirs.
    case Column::name: return 0;
    case Column::command: return 0;
  }
  return 0;
}

bool leftAligned(Column column) {
  return column == Column::user || column == Column::name || column == Column::command || column == Column::history;
}

// From these widths on, a terminal gets the history column, and the command line.
constexpr std::size_t historyFrom = 100;
constexpr std::size_t commandFrom = 120;
// NAME's width when COMMAND follows it; the tree's branches need more.
constexpr std::size_t nameBesideCommand = 24;
constexpr std::size_t treeNameBesideCommand = 36;

constexpr std::size_t minimumNameWidth = 8;
constexpr std::size_t unlimitedNameWidth = 4096;

// Pads (or cuts) `text` to exactly `width` columns.
std::string cell(const std::string& text, std::size_t width, bool left) {
  std::string fitted = fitText(text, width);
  // fitText never returns more than `width` columns, so the subtraction cannot wrap around.
  const std::string padding(width - displayWidth(fitted), ' ');
  return left ? fitted + padding : padding + fitted;
}

std::string fixed(const std::optional<double>& value) {
  // "-" keeps a figure that is absent apart from a measured 0.0.
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

std::string rate(const std::optional<double>& bytes) { return bytes ? cli::humanBytes(*bytes) : "-"; }

}  // namespace

// Without a width there is no terminal edge to respect: no column is dropped, the history is left
// out, and the last column gets a very large width.
std::vector<ColumnSlot> layoutColumns(std::optional<std::size_t> width, TableShape shape) {
  std::vector<Column> columns = {Column::pid,       Column::user, Column::cpu, Column::energy,
                                 Column::footprint, Column::disk, Column::gpu};
  const auto fixedWidth = [&] {
    std::size_t total = 0;
    // The extra 1 is the blank between columns.
    for (Column column : columns) total += widthOf(column) + 1;
    return total;
  };
  if (width) {
    // Drops columns in this order until the rest leave room for a minimal name. All seven take 61
    // columns with their blanks, so 69 are enough for everything; at 60 GPU goes, which leaves 52
    // and exactly 8 for the name. PID and CPU stay at any width.
    for (Column dropped : {Column::gpu, Column::disk, Column::user, Column::footprint, Column::energy}) {
      if (fixedWidth() + minimumNameWidth <= *width) break;
      columns.erase(std::find(columns.begin(), columns.end(), dropped));
    }
  }
  // A terminal wide enough for the history has dropped nothing above: at 100 columns the seven and
  // the history take 74, which leaves 26 for the name.
  const bool history = shape.history && width && *width >= historyFrom;
  const bool command = shape.command && (!width || *width >= commandFrom);
  // The history column is wider where there is room: 20 cells from 160 columns.
  const std::size_t historyWidth = width && *width >= 160 ? 20 : widthOf(Column::history);
  if (history) columns.push_back(Column::history);

  std::vector<ColumnSlot> layout;
  std::size_t offset = 0;
  for (Column column : columns) {
    const std::size_t columnWidth = column == Column::history ? historyWidth : widthOf(column);
    layout.push_back({column, offset, columnWidth});
    offset += columnWidth + 1;
  }
  // Gives at least 1, because on a very narrow terminal the columns before can already pass the
  // edge and the unsigned subtraction would wrap around.
  const auto rest = [&](std::size_t from) { return !width ? unlimitedNameWidth : *width > from ? *width - from : 1; };
  if (!command) {
    layout.push_back({Column::name, offset, rest(offset)});
    return layout;
  }
  const std::size_t nameWidth = shape.tree ? treeNameBesideCommand : nameBesideCommand;
  layout.push_back({Column::name, offset, nameWidth});
  offset += nameWidth + 1;
  layout.push_back({Column::command, offset, rest(offset)});
  return layout;
}

std::string headerLine(const std::vector<ColumnSlot>& layout, SortOrder order, const std::string& historyLabel) {
  std::string line;
  for (const ColumnSlot& slot : layout) {
    if (!line.empty()) line += ' ';
    std::string label = slot.column == Column::history ? historyLabel : columnLabel(slot.column);
    // "^" stands for lowest first. PID gets it by default and "v" when reversed; CPU% the other
    // way round.
    if (slot.column == order.key) label += ascendingByDefault(order.key) != order.reversed ? "^" : "v";
    // Comparing addresses finds the last slot, which works because `slot` refers into `layout`
    // itself.
    if (&slot == &layout.back()) {
      line += label;  // no padding to the edge
    } else {
      line += cell(label, slot.width, leftAligned(slot.column));
    }
  }
  return line;
}

StyledLine styledRow(const TopRow& row, const std::vector<ColumnSlot>& layout, const RowExtras& extras) {
  StyledLine line;
  for (const ColumnSlot& slot : layout) {
    // One blank before each slot but the first, as the offsets and headerLine have it.
    if (slot.offset > 0) line.add(" ");
    const bool last = &slot == &layout.back();
    switch (slot.column) {
      case Column::pid: line.add(cell(std::to_string(row.pid), slot.width, false)); break;
      case Column::user: line.add(cell(row.user, slot.width, true)); break;
      case Column::cpu: line.add(cell(fixed(row.cpuPercent), slot.width, false)); break;
      case Column::energy: line.add(cell(fixed(row.energyImpact), slot.width, false)); break;
      case Column::footprint:
        line.add(cell(row.footprint ? cli::humanBytes(static_cast<double>(*row.footprint)) : "-", slot.width, false));
        break;
      case Column::disk: line.add(cell(rate(row.diskBytesPerSecond), slot.width, false)); break;
      case Column::gpu: line.add(cell(fixed(row.gpuMillisecondsPerSecond), slot.width, false)); break;
      case Column::history: line.add(cell(extras.history, slot.width, true), Style::graph); break;
      case Column::name: {
        // Deep branches give up their outer levels first: the name keeps ten columns.
        const std::size_t most = slot.width > 20 ? slot.width - 10 : slot.width / 2;
        std::string branches = extras.branches;
        while (displayWidth(branches) > most) {
          // Removes one whole character: bytes of the form 10xxxxxx continue a UTF-8 sequence and
          // must go with its first byte, or stray bytes would be left and drawn as "?".
          std::size_t next = 1;
          while (next < branches.size() && (static_cast<unsigned char>(branches[next]) & 0xC0) == 0x80) ++next;
          branches.erase(0, next);
        }
        line.add(branches, Style::treeLines);
        const std::size_t room = slot.width - displayWidth(branches);
        // Padding is needed only when COMMAND follows and has to start at its own offset.
        line.add(last ? fitText(row.name, room) : cell(row.name, room, true));
        break;
      }
      case Column::command: line.add(fitText(row.commandLine, slot.width), Style::dim); break;
    }
  }
  return line;
}

std::string rowLine(const TopRow& row, const std::vector<ColumnSlot>& layout, const RowExtras& extras) {
  return styledRow(row, layout, extras).text();
}

namespace {

// Calls `each(bytes, width)` for every character of `text`; a byte that starts no valid
// UTF-8 sequence and every control character is shown as "?". It walks with utf8proc itself
// rather than base/utf8_text.h because it needs each character's code point for its width;
// the names it shows were decoded when the snapshot was read, so the "?" per stray byte is
// for the rest (user names, typed filters).
template <class Each>
void forEachCharacter(const std::string& text, Each each) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t point = 0;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &point);
    // The ranges are the control characters below 0x20 and from 0x7f to 0x9f, which could
    // otherwise act on the terminal instead of being drawn.
    const bool control = point < 0x20 || (point >= 0x7f && point < 0xa0);
    if (length <= 0 || control) {
      if (!each(std::string_view("?"), 1)) return;
      // An invalid byte is passed over alone, so that the walk moves on and can pick up again at
      // the next one. A valid control character goes with all its bytes: U+0085 takes two but
      // shows as one "?".
      at += length <= 0 ? 1 : static_cast<std::size_t>(length);
      continue;
    }
    const int width = utf8proc_charwidth(point);
    // The view points into `text`. A callback that returns false ends the walk, which is how
    // fitText stops at the edge.
    if (!each(std::string_view(text).substr(at, static_cast<std::size_t>(length)), width < 0 ? 0 : width)) return;
    at += static_cast<std::size_t>(length);
  }
}

}  // namespace

std::size_t displayWidth(const std::string& text) {
  std::size_t total = 0;
  forEachCharacter(text, [&](std::string_view, int width) {
    total += static_cast<std::size_t>(width);
    return true;
  });
  return total;
}

// When text is lost, the last column is kept for the mark: "abcdef" in 4 columns gives "abc+".
// Three characters of two columns each in 4 leave room for one, then a blank and "+", so a cut
// text fills the width exactly.
std::string fitText(const std::string& text, std::size_t width) {
  if (width == 0) return "";
  const bool cut = displayWidth(text) > width;
  const std::size_t room = cut ? width - 1 : width;
  std::string out;
  std::size_t used = 0;
  forEachCharacter(text, [&](std::string_view bytes, int characterWidth) {
    // Characters of width 0, such as combining accents, still pass when the room is used up and so
    // stay with their letter.
    if (used + static_cast<std::size_t>(characterWidth) > room) return false;
    out += bytes;
    used += static_cast<std::size_t>(characterWidth);
    return true;
  });
  if (cut) out += std::string(room - used, ' ') + "+";  // a wide character that did not fit leaves a gap
  return out;
}

}  // namespace tessary::cli

namespace tessary::cli {

std::string asciiOnly(const std::string& text) {
  std::string out;
  forEachCharacter(text, [&](std::string_view bytes, int width) {
    // A single byte here is either ASCII or the "?" that the walk put in for something it could
    // not show.
    if (bytes.size() == 1) {
      out += bytes;
    } else {
      out.append(static_cast<std::size_t>(width), '?');
    }
    return true;
  });
  return out;
}

}  // namespace tessary::cli
