#pragma once
// The tree view: processes under their parents, each level of children in the sort order,
// with the branches drawn before each name. A process whose parent is not among the rows (the
// first process, kthreadd, one whose parent is hidden by a filter or not visible to this
// user) is a root. Collapsed processes keep their children out of the list.
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "top_history.h"
#include "top_sparkline.h"
#include "top_table.h"

namespace tessary::cli {

struct TreeLine {
  std::size_t row;         // index into the rows given
  std::size_t depth;       // 0 for a root
  std::string branches;    // "│  ├─ ", drawn before the name
  bool collapsed = false;  // it has children, kept out of the list
};

// The levels of branches drawn before a name: deeper processes show the nearest ones.
inline constexpr std::size_t maximumBranchLevels = 24;

// `rows` in tree order. The branches use box-drawing characters, or "|", "`" and "-".
std::vector<TreeLine> buildTree(const std::vector<TopRow>& rows, SortOrder order,
                                const std::unordered_set<ProcessKey, ProcessKeyHash>& collapsed, Glyphs glyphs);

}  // namespace tessary::cli
