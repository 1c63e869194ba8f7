#pragma once
// The live view's terminal, through ncurses: full screen, keys without echo, each style of
// the screen as a colour (or, in monochrome, as bold, reverse, underline and dim), the mouse,
// and resizing. The terminal is given back as it was on every way out (the destructor; a
// stop signal only sets a flag that the loop acts on; ncurses itself on Ctrl-Z).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "top_controls.h"
#include "top_screen.h"

namespace tessary::cli {

struct TerminalEvent {
  enum class Kind { timeout, key, mouse, resize, wake, signal, hangup } kind = Kind::timeout;
  int key = 0;
  Click click;
};

class Terminal {
 public:
  // `wakeFd`: a descriptor whose bytes end a wait (the sampler's deliveries, signals).
  Terminal(bool mouse, int wakeFd);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  std::size_t width() const;
  std::size_t height() const;
  bool utf8() const { return utf8_; }
  bool colours() const { return colours_; }
  void setMouse(bool on);

  void draw(const Screen& screen, bool monochrome);
  void drawLines(const std::vector<std::string>& lines);
  // The next event within `timeout`: a key, a click, a resize, or a byte on the wake
  // descriptor; timeout when none came.
  TerminalEvent wait(std::chrono::milliseconds timeout);

  // For the signal handlers: the terminal changed its size / a stop was asked for.
  static void noteResize();

 private:
  std::optional<TerminalEvent> pending();
  void put(const StyledLine& line, bool monochrome);

  int wakeFd_;
  bool utf8_ = false;
  bool colours_ = false;
  bool mouse_ = false;
};

}  // namespace tessary::cli
