#pragma once
// What one refresh of the live view shows, as lines of text: the header (clock, service,
// temperature, energy window, totals, status), the column header and the rows. The terminal
// front and batch mode both print these lines; only the terminal adds attributes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "top_table.h"

namespace tessary::cli {

struct Measurements {
  std::string clock;                // "07:41:03"
  std::int64_t serviceVersion = 0;
  std::vector<TopRow> rows;         // every process listed, in any order
  bool measuring = false;           // only one counters sample so far: no rates yet
  std::string temperature;          // "54.2 C (die sensor)", "not available", or why it failed
  std::string energy;               // "averaged over the last 42 s", "no report yet", or why it failed
};

struct ViewState {
  SortOrder order;
  Filter filter;
};

struct ScreenText {
  std::vector<std::string> lines;
  std::size_t columnHeader = 0;    // index of the column header line in `lines`
  std::vector<ColumnSlot> layout;  // of the table
};

// The header, then the column header and the rows that match the filter, sorted; at most
// `rowRoom` rows when given. Every line fits `width` when given. `status` is the fourth line
// (the sort and filter summary, or a prompt being typed).
ScreenText composeScreen(const Measurements& measurements, const ViewState& view, std::optional<std::size_t> width,
                         std::optional<std::size_t> rowRoom, const std::string& status);

// "Sorted by CPU% (highest first); user root; name contains "ssh"".
std::string viewSummary(const ViewState& view);

// One batch frame: composeScreen with every row, as text ending in a newline.
std::string batchFrame(const Measurements& measurements, const ViewState& view, std::optional<std::size_t> width);

// The help screen's lines.
std::vector<std::string> helpLines();

}  // namespace tessary::cli
