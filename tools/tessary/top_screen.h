#pragma once
// What one refresh of the live view shows, without a terminal: the header of meters, the
// totals, the column header, the rows that match the filter (sorted, or as a tree) scrolled
// to the selection, the detail pane of the selected process, and the status line at the
// bottom. Batch mode prints the same facts as plain text frames.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "top_detail.h"
#include "top_header.h"
#include "top_history.h"
#include "top_selection.h"
#include "top_styled.h"
#include "top_table.h"

namespace tessary::cli {

// What the person chose to see.
struct ViewState {
  SortOrder order;
  Filter filter;
  bool tree = false;
  bool command = false;  // the COMMAND column, where the width allows
  bool operator==(const ViewState&) const = default;
};

using CollapsedSet = std::unordered_set<ProcessKey, ProcessKeyHash>;

// What the latest refresh measured.
struct Frame {
  HeaderData header;
  std::vector<TopRow> rows;  // every process listed, in any order
  bool measuring = false;    // one counters sample so far: no rates yet
  const ProcessHistories* histories = nullptr;
};

struct ArrangedRow {
  std::size_t row;       // into Frame::rows
  std::string branches;  // the tree's lines, empty when flat
};
// The rows that match the filter, in the order shown: sorted, or as the tree.
std::vector<ArrangedRow> arrange(const std::vector<TopRow>& rows, const ViewState& view, const CollapsedSet& collapsed,
                                 Glyphs glyphs);

struct ScreenHooks {
  // The command line of a row about to be drawn (read only for the rows that show).
  std::function<std::string(const TopRow&)> commandOf;
  // The detail pane's facts for the selected process.
  std::function<DetailData(const ProcessKey&)> detailOf;
};

struct ScreenRequest {
  std::size_t width = 80;
  std::size_t height = 24;
  bool detail = false;  // the detail pane is open
  StyledLine status;    // the bottom line: a prompt, a message, or the sort and filter
  Look look;
};

struct Screen {
  std::vector<StyledLine> lines;  // exactly `height`, none wider than `width`
  std::size_t columnHeader = 0;   // the line of the column header
  std::vector<ColumnSlot> layout;
  std::size_t firstRow = 0;  // the line of the first table row
  std::size_t rowsShown = 0;
  std::size_t tableRoom = 0;  // lines the table has for rows
};

// Follows the selection into this frame's rows (`arranged`, from arrange()) and draws them.
Screen composeScreen(const Frame& frame, const std::vector<ArrangedRow>& arranged, const ViewState& view,
                     const ScreenRequest& request, Selection& selection, const ScreenHooks& hooks);

// "Sorted by CPU% (highest first); user root; name contains "ssh"".
std::string viewSummary(const ViewState& view);
// Why no row shows: "No process matches: user bob" or "No processes listed".
std::string emptyTableText(const Frame& frame, const ViewState& view);

// One batch frame as text ending in a newline: every matching row, names cut only to `width`.
std::string batchFrame(const Frame& frame, const ViewState& view, std::optional<std::size_t> width,
                       const std::function<std::string(const TopRow&)>& commandOf = {});

// The help screen's lines, each at most 80 columns, at most 24 of them.
std::vector<std::string> helpLines();

}  // namespace tessary::cli
