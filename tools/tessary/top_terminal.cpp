#include "top_terminal.h"

#include <curses.h>
#include <langinfo.h>

#include <clocale>
#include <cstring>

#include "top_controls.h"

namespace tessary::cli {

Terminal::Terminal() {
  std::setlocale(LC_ALL, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  initscr();
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  curs_set(0);
  set_escdelay(25);  // Escape cancels a prompt without a noticeable wait
}

Terminal::~Terminal() {
  curs_set(1);
  endwin();
}

std::size_t Terminal::width() const { return COLS > 0 ? static_cast<std::size_t>(COLS) : 80; }
std::size_t Terminal::height() const { return LINES > 0 ? static_cast<std::size_t>(LINES) : 24; }

void Terminal::put(int row, const std::string& line) {
  mvaddstr(row, 0, (utf8_ ? line : asciiOnly(line)).c_str());
}

void Terminal::draw(const ScreenText& screen, Column sortKey) {
  erase();
  const int rows = static_cast<int>(height());
  for (std::size_t i = 0; i < screen.lines.size() && static_cast<int>(i) < rows; ++i) {
    const int row = static_cast<int>(i);
    if (i != screen.columnHeader) {
      put(row, screen.lines[i]);
      continue;
    }
    // The column header across the whole width, the sort column's label underlined.
    std::string header = screen.lines[i];
    if (header.size() < width()) header.append(width() - header.size(), ' ');
    attron(A_REVERSE);
    put(row, header.substr(0, width()));
    for (const ColumnSlot& slot : screen.layout) {
      if (slot.column != sortKey || slot.offset >= header.size()) continue;
      attron(A_BOLD | A_UNDERLINE);
      mvaddstr(row, static_cast<int>(slot.offset),
               header.substr(slot.offset, std::min(slot.width, width() - slot.offset)).c_str());
      attroff(A_BOLD | A_UNDERLINE);
    }
    attroff(A_REVERSE);
  }
  refresh();
}

void Terminal::drawLines(const std::vector<std::string>& lines) {
  erase();
  for (std::size_t i = 0; i < lines.size() && i < height(); ++i) put(static_cast<int>(i), fitText(lines[i], width()));
  refresh();
}

std::optional<int> Terminal::nextKey(std::chrono::milliseconds timeout) {
  ::timeout(static_cast<int>(std::max<long long>(0, timeout.count())));
  const int key = getch();
  switch (key) {
    case ERR: return std::nullopt;
    case KEY_RESIZE: return keyResize;
    case KEY_ENTER:
    case '\r': return keyEnter;
    case KEY_BACKSPACE:
    case KEY_DC: return keyBackspace;
    default: return key;
  }
}

}  // namespace tessary::cli
