#pragma once
// The live view's terminal, through ncurses: full screen, keys without echo, the table's
// header in reverse video with the sort column underlined, and resizing. The terminal is
// given back as it was on every way out (the destructor; ncurses itself on Ctrl-Z).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "top_screen_text.h"

namespace tessary::cli {

// What nextKey hands over for a terminal that changed its size.
inline constexpr int keyResize = 0x10000;

class Terminal {
 public:
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::size_t width() const;
  std::size_t height() const;
  void draw(const ScreenText& screen, Column sortKey);
  void drawLines(const std::vector<std::string>& lines);
  // The next key within `timeout`, mapped to the codes Controls takes; nothing on time-out
  // or when a signal came.
  std::optional<int> nextKey(std::chrono::milliseconds timeout);

 private:
  void put(int row, const std::string& line);
  bool utf8_ = false;
};

}  // namespace tessary::cli
