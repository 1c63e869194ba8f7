#pragma once
// The detail pane of the selected process: who it is (pid, name, user, parent, threads,
// state, start, command line), every measure now, and each measure's history as a graph.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "top_header.h"
#include "top_history.h"
#include "top_styled.h"
#include "top_table.h"

namespace tessary::cli {

struct DetailData {
  std::optional<TopRow> row;  // nothing once the process has ended
  ProcessKey key;
  std::string parentName;  // of the parent's row, where it is listed
  std::string state;       // "S (sleeping)", or empty where unknown
  std::string started;     // "07:41:03, 2 h 5 min ago"
  std::array<std::vector<double>, measureCount> history;
  double slotSeconds = 1;
};

// Exactly `height` lines of at most `width` columns.
std::vector<StyledLine> composeDetail(const DetailData& data, std::size_t width, std::size_t height, Look look);

// "S (sleeping)", "R (running)", ... for a state letter of /proc/<pid>/stat.
std::string stateText(char state);
// "1m", "5m", "90s": the span of `slots` slots of `slotSeconds` each.
std::string spanText(std::size_t slots, double slotSeconds);
// "2 h 5 min", "42 s", "3 days": a duration in the two largest units that matter.
std::string ageText(double seconds);

}  // namespace tessary::cli
