#pragma once
// Lines of the live view as text with a meaning per stretch (a style), without a terminal:
// the composers say what a stretch is (a busy CPU's share, a selected row, a warning) and the
// terminal front decides how that looks, in colour or in monochrome. Batch mode prints the
// text alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessary::cli {

enum class Style : std::uint8_t {
  plain,
  label,        // a meter's or field's name
  value,        // a figure that matters
  dim,          // a meter's empty part, units, what is there for orientation
  cpuNice,      // CPU shares: niced user time,
  cpuUser,      // user time,
  cpuSystem,    // kernel time (interrupts included),
  cpuSteal,     // time the hypervisor took
  memoryUsed,   // memory programs hold
  memoryCache,  // buffers and caches, given back on demand
  swapUsed,
  graph,         // sparklines and graphs
  good,          // a temperature or load that is fine
  warm,          // one to watch
  hot,           // one that is high
  warning,       // the service is slow or being reconnected
  error,         // something failed
  columnHeader,  // the table's header line
  sortedColumn,  // its sort column
  selected,      // the selected row
  treeLines,     // the branches of the tree view
  title,         // the first line and the pane's titles
  match,         // a search hit
  count,         // the number of styles
};

struct Span {
  std::string text;
  Style style = Style::plain;
};

struct StyledLine {
  std::vector<Span> spans;
  // The style of the rest of the line beyond its text, up to the terminal's edge (a header
  // or selection bar across the whole width); plain leaves it blank.
  Style fill = Style::plain;

  StyledLine& add(std::string text, Style style = Style::plain);
  StyledLine& add(const StyledLine& other);
  // Terminal columns the text takes.
  std::size_t width() const;
  std::string text() const;
};

StyledLine plainLine(std::string text);
// `line` in at most `width` terminal columns: spans cut where the width ends (the last cut
// character replaced by "+" when text went missing, as fitText does).
StyledLine fitLine(const StyledLine& line, std::size_t width);
// `line` padded with blanks of `style` to exactly `width` columns (cut first when longer).
StyledLine padLine(const StyledLine& line, std::size_t width, Style style = Style::plain);
// Every span restyled, for a row drawn as one bar (the selection).
StyledLine restyled(const StyledLine& line, Style style);

}  // namespace tessary::cli
