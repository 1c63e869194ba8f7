#include "top_selection.h"

#include <algorithm>

namespace tessary::cli {

void Selection::follow(const std::vector<ProcessKey>& rows, std::size_t room) {
  rows_ = rows;
  room_ = std::max<std::size_t>(room, 1);
  if (rows_.empty()) {
    at_ = top_ = 0;
    return;  // the key stays: the process may show again once a filter is cleared
  }
  if (key_ && chosen_) {
    const auto found = std::find(rows_.begin(), rows_.end(), *key_);
    if (found != rows_.end()) at_ = static_cast<std::size_t>(found - rows_.begin());
  }
  at_ = std::min(at_, rows_.size() - 1);
  key_ = rows_[at_];
  scroll();
}

void Selection::move(long lines) {
  if (rows_.empty()) return;
  chosen_ = true;
  const long target = static_cast<long>(at_) + lines;
  at_ = static_cast<std::size_t>(std::clamp<long>(target, 0, static_cast<long>(rows_.size()) - 1));
  key_ = rows_[at_];
  scroll();
}

void Selection::first() {
  move(-static_cast<long>(at_));
  chosen_ = false;
}
void Selection::last() { move(static_cast<long>(rows_.size())); }

void Selection::select(std::size_t index) {
  if (index >= rows_.size()) return;
  chosen_ = true;
  at_ = index;
  key_ = rows_[at_];
  scroll();
}

void Selection::selectKey(const ProcessKey& key) {
  const auto found = std::find(rows_.begin(), rows_.end(), key);
  if (found != rows_.end()) select(static_cast<std::size_t>(found - rows_.begin()));
}

std::optional<std::size_t> Selection::index() const {
  if (rows_.empty()) return std::nullopt;
  return at_;
}

void Selection::scroll() {
  if (at_ < top_) top_ = at_;
  if (at_ >= top_ + room_) top_ = at_ + 1 - room_;
  // No blank lines below the last row while rows above are hidden.
  const std::size_t lastTop = rows_.size() > room_ ? rows_.size() - room_ : 0;
  top_ = std::min(top_, lastTop);
}

}  // namespace tessary::cli
