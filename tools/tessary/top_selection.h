#pragma once
// The selected row and the scrolled position of the table. Once a person has chosen a process
// (moved to it, clicked it, searched for it), the selection is that process instance, not a
// line: when a refresh sorts the rows anew it stays on its process, and when the process ends
// it moves to the row that took its place. Until then, and again after Home, it stays on the
// first row, so that the top of the table is what shows.
#include <cstddef>
#include <optional>
#include <vector>

#include "top_history.h"

namespace tessary::cli {

class Selection {
 public:
  // Takes the rows of this frame (in the order shown) and the lines the table has: finds the
  // selected process, or the nearest row where it was, and scrolls so that it shows.
  void follow(const std::vector<ProcessKey>& rows, std::size_t room);

  // Moves by `lines` (negative: up), stopping at either end.
  void move(long lines);
  void first();
  void last();
  void page(long pages) { move(pages * static_cast<long>(room_ > 1 ? room_ - 1 : 1)); }
  // Selects the row at `index` of the rows last followed (a click).
  void select(std::size_t index);
  void selectKey(const ProcessKey& key);

  std::optional<ProcessKey> key() const { return key_; }
  std::optional<std::size_t> index() const;  // in the rows last followed
  std::size_t top() const { return top_; }   // the first row shown
  bool chosen() const { return chosen_; }

 private:
  void scroll();

  std::vector<ProcessKey> rows_;
  std::size_t room_ = 1;
  std::optional<ProcessKey> key_;
  std::size_t at_ = 0;  // the selected row's index
  std::size_t top_ = 0;
  bool chosen_ = false;
};

}  // namespace tessary::cli
