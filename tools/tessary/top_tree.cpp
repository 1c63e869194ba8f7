#include "top_tree.h"

#include <algorithm>
#include <unordered_map>

namespace tessary::cli {

std::vector<TreeLine> buildTree(const std::vector<TopRow>& rows, SortOrder order,
                                const std::unordered_set<ProcessKey, ProcessKeyHash>& collapsed, Glyphs glyphs) {
  const bool unicode = glyphs == Glyphs::unicode;
  const std::string middle = unicode ? "\u251c\u2500 " : "|- ";
  const std::string last = unicode ? "\u2514\u2500 " : "`- ";
  const std::string through = unicode ? "\u2502  " : "|  ";
  const std::string blank = "   ";

  std::unordered_map<std::int32_t, std::size_t> byPid;
  byPid.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) byPid.emplace(rows[i].pid, i);

  std::vector<std::vector<std::size_t>> children(rows.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto parent = rows[i].parentPid ? byPid.find(*rows[i].parentPid) : byPid.end();
    // A process cannot be its own parent; anything else that would loop is cut below.
    if (parent == byPid.end() || parent->second == i) {
      roots.push_back(i);
    } else {
      children[parent->second].push_back(i);
    }
  }
  const auto sorted = [&](std::vector<std::size_t>& indexes) {
    std::stable_sort(indexes.begin(), indexes.end(),
                     [&](std::size_t a, std::size_t b) { return before(rows[a], rows[b], order); });
  };
  sorted(roots);

  std::vector<TreeLine> lines;
  lines.reserve(rows.size());
  std::vector<bool> placed(rows.size(), false);
  // Depth first, without recursion: a chain of a million parents must not end the stack.
  struct Visit {
    std::size_t row;
    std::size_t depth;
    std::string prefix;  // the ancestors' part of the branches
    bool lastChild;
  };
  std::vector<Visit> pending;
  for (auto root = roots.rbegin(); root != roots.rend(); ++root) pending.push_back({*root, 0, "", true});
  while (!pending.empty()) {
    Visit visit = std::move(pending.back());
    pending.pop_back();
    if (placed[visit.row]) continue;
    placed[visit.row] = true;
    const TopRow& row = rows[visit.row];
    const bool folded = !children[visit.row].empty() && collapsed.contains(ProcessKey{row.pid, row.start});
    TreeLine line{visit.row, visit.depth, visit.depth == 0 ? "" : visit.prefix + (visit.lastChild ? last : middle),
                  folded};
    if (folded) line.branches += unicode ? "\u229e " : "+ ";
    lines.push_back(std::move(line));
    if (folded) {
      // Its descendants stay out of the list (and out of the loop check below).
      std::vector<std::size_t> hidden = children[visit.row];
      while (!hidden.empty()) {
        const std::size_t next = hidden.back();
        hidden.pop_back();
        if (placed[next]) continue;
        placed[next] = true;
        hidden.insert(hidden.end(), children[next].begin(), children[next].end());
      }
      continue;
    }
    std::vector<std::size_t>& kids = children[visit.row];
    sorted(kids);
    std::string prefix = visit.depth == 0 ? "" : visit.prefix + (visit.lastChild ? blank : through);
    if (visit.depth > maximumBranchLevels) {
      // The outermost level goes: its first character (one to three bytes) and two blanks.
      std::size_t first = 1;
      while (first < prefix.size() && (static_cast<unsigned char>(prefix[first]) & 0xC0) == 0x80) ++first;
      prefix.erase(0, first + 2);
    }
    for (std::size_t i = kids.size(); i-- > 0;)
      pending.push_back({kids[i], visit.depth + 1, prefix, i + 1 == kids.size()});
  }
  // Rows on a loop of parents reach no root: shown as roots of their own, at the end.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!placed[i]) lines.push_back({i, 0, "", false});
  }
  return lines;
}

}  // namespace tessary::cli
