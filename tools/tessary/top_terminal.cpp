#include "top_terminal.h"

#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstring>

namespace tessary::cli {
namespace {

std::atomic<bool> resized{false};

constexpr std::size_t styleCount = static_cast<std::size_t>(Style::count);

// Each style's colours (foreground, background; -1 the terminal's own) and attributes.
struct Colouring {
  short foreground, background;
  attr_t attributes;
};

Colouring colouring(Style style, bool manyColours) {
  const short grey = manyColours ? 245 : COLOR_BLACK;
  const attr_t greyAttributes = manyColours ? A_NORMAL : A_BOLD;
  switch (style) {
    case Style::plain: return {-1, -1, A_NORMAL};
    case Style::label: return {COLOR_CYAN, -1, A_NORMAL};
    case Style::value: return {-1, -1, A_BOLD};
    case Style::dim: return {grey, -1, greyAttributes};
    case Style::cpuNice: return {COLOR_BLUE, -1, A_BOLD};
    case Style::cpuUser: return {COLOR_GREEN, -1, A_NORMAL};
    case Style::cpuSystem: return {COLOR_RED, -1, A_NORMAL};
    case Style::cpuSteal: return {COLOR_CYAN, -1, A_NORMAL};
    case Style::memoryUsed: return {COLOR_GREEN, -1, A_NORMAL};
    case Style::memoryCache: return {COLOR_YELLOW, -1, A_NORMAL};
    case Style::swapUsed: return {COLOR_RED, -1, A_NORMAL};
    case Style::graph: return {manyColours ? short(75) : short(COLOR_BLUE), -1, manyColours ? A_NORMAL : A_BOLD};
    case Style::good: return {COLOR_GREEN, -1, A_NORMAL};
    case Style::warm: return {COLOR_YELLOW, -1, A_NORMAL};
    case Style::hot: return {COLOR_RED, -1, A_BOLD};
    case Style::warning: return {COLOR_YELLOW, -1, A_BOLD};
    case Style::error: return {COLOR_WHITE, COLOR_RED, A_BOLD};
    case Style::columnHeader: return {COLOR_BLACK, COLOR_GREEN, A_NORMAL};
    case Style::sortedColumn: return {COLOR_BLACK, COLOR_CYAN, A_BOLD};
    case Style::selected: return {COLOR_BLACK, COLOR_CYAN, A_NORMAL};
    case Style::treeLines: return {grey, -1, greyAttributes};
    case Style::title: return {-1, -1, A_BOLD};
    case Style::match: return {COLOR_BLACK, COLOR_YELLOW, A_NORMAL};
    case Style::count: break;
  }
  return {-1, -1, A_NORMAL};
}

// Monochrome: what tells the styles apart without colour.
attr_t monochromeAttributes(Style style) {
  switch (style) {
    case Style::value:
    case Style::title:
    case Style::warm:
    case Style::warning: return A_BOLD;
    case Style::hot: return A_BOLD | A_UNDERLINE;
    case Style::dim:
    case Style::treeLines: return A_DIM;
    case Style::error: return A_BOLD | A_REVERSE;
    case Style::columnHeader:
    case Style::selected: return A_REVERSE;
    case Style::sortedColumn: return A_REVERSE | A_BOLD | A_UNDERLINE;
    case Style::match: return A_UNDERLINE;
    default: return A_NORMAL;
  }
}

attr_t colourAttributes[styleCount];

TerminalEvent event(TerminalEvent::Kind kind) {
  TerminalEvent made;
  made.kind = kind;
  return made;
}

int keyOf(int key) {
  switch (key) {
    case KEY_ENTER:
    case '\r': return keyEnter;
    case KEY_BACKSPACE:
    case KEY_DC: return keyBackspace;
    case KEY_UP: return keyUp;
    case KEY_DOWN: return keyDown;
    case KEY_PPAGE: return keyPageUp;
    case KEY_NPAGE: return keyPageDown;
    case KEY_HOME: return keyHome;
    case KEY_END: return keyEnd;
    case KEY_F(1): return keyF1;
    case KEY_F(3): return keyF3;
    case KEY_F(5): return keyF5;
    case KEY_F(10): return keyF10;
    default: return key;
  }
}

}  // namespace

void Terminal::noteResize() { resized = true; }

Terminal::Terminal(bool mouse, int wakeFd) : wakeFd_(wakeFd) {
  std::setlocale(LC_ALL, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  initscr();
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  curs_set(0);
  set_escdelay(25);  // Escape cancels a prompt without a noticeable wait
  if (has_colors()) {
    start_color();
    use_default_colors();
    colours_ = COLORS >= 8 && COLOR_PAIRS > static_cast<int>(styleCount);
    const bool many = COLORS >= 256;
    for (std::size_t i = 0; colours_ && i < styleCount; ++i) {
      const Colouring colour = colouring(static_cast<Style>(i), many);
      init_pair(static_cast<short>(i + 1), colour.foreground, colour.background);
      colourAttributes[i] = COLOR_PAIR(static_cast<int>(i + 1)) | colour.attributes;
    }
  }
  setMouse(mouse);
}

Terminal::~Terminal() {
  setMouse(false);
  curs_set(1);
  endwin();
}

void Terminal::setMouse(bool on) {
  if (on == mouse_) return;
  mouse_ = on;
  mousemask(on ? (BUTTON1_CLICKED | BUTTON1_DOUBLE_CLICKED | BUTTON4_PRESSED | BUTTON5_PRESSED) : 0, nullptr);
}

std::size_t Terminal::width() const { return COLS > 0 ? static_cast<std::size_t>(COLS) : 80; }
std::size_t Terminal::height() const { return LINES > 0 ? static_cast<std::size_t>(LINES) : 24; }

void Terminal::put(const StyledLine& line, bool monochrome) {
  const auto attributes = [&](Style style) {
    const std::size_t index = static_cast<std::size_t>(style);
    return monochrome || !colours_ ? monochromeAttributes(style) : colourAttributes[index];
  };
  for (const Span& span : line.spans) {
    attrset(attributes(span.style));
    addstr((utf8_ ? span.text : asciiOnly(span.text)).c_str());
  }
  int y = 0, x = 0;
  getyx(stdscr, y, x);
  (void)y;
  if (line.fill != Style::plain && static_cast<std::size_t>(x) < width()) {
    attrset(attributes(line.fill));
    addstr(std::string(width() - static_cast<std::size_t>(x), ' ').c_str());
  }
  attrset(A_NORMAL);
}

void Terminal::draw(const Screen& screen, bool monochrome) {
  erase();
  for (std::size_t i = 0; i < screen.lines.size() && i < height(); ++i) {
    move(static_cast<int>(i), 0);
    put(fitLine(screen.lines[i], width()), monochrome);
  }
  refresh();
}

void Terminal::drawLines(const std::vector<std::string>& lines) {
  erase();
  for (std::size_t i = 0; i < lines.size() && i < height(); ++i) {
    move(static_cast<int>(i), 0);
    put(plainLine(fitText(lines[i], width())), true);
  }
  refresh();
}

std::optional<TerminalEvent> Terminal::pending() {
  if (resized.exchange(false)) {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      resizeterm(size.ws_row, size.ws_col);
    }
    return event(TerminalEvent::Kind::resize);
  }
  const int key = getch();
  if (key == ERR) return std::nullopt;
  if (key == KEY_RESIZE) return event(TerminalEvent::Kind::resize);
  if (key == KEY_MOUSE) {
    MEVENT report{};
    if (getmouse(&report) != OK) return event(TerminalEvent::Kind::timeout);
    TerminalEvent mouse = event(TerminalEvent::Kind::mouse);
    mouse.click.x = static_cast<std::size_t>(std::max(report.x, 0));
    mouse.click.y = static_cast<std::size_t>(std::max(report.y, 0));
    mouse.click.kind = (report.bstate & BUTTON4_PRESSED)          ? Click::Kind::wheelUp
                       : (report.bstate & BUTTON5_PRESSED)        ? Click::Kind::wheelDown
                       : (report.bstate & BUTTON1_DOUBLE_CLICKED) ? Click::Kind::doublePress
                                                                  : Click::Kind::press;
    return mouse;
  }
  TerminalEvent pressed = event(TerminalEvent::Kind::key);
  pressed.key = keyOf(key);
  return pressed;
}

TerminalEvent Terminal::wait(std::chrono::milliseconds timeout) {
  // Keys ncurses has read already come first; nothing here blocks.
  ::timeout(0);
  if (std::optional<TerminalEvent> ready = pending()) return *ready;
  pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const int ready = ::poll(watched, 2, static_cast<int>(std::max<long long>(0, timeout.count())));
  if (ready < 0) {
    if (resized) return *pending();
    return event(errno == EINTR ? TerminalEvent::Kind::signal : TerminalEvent::Kind::timeout);
  }
  if (watched[1].revents != 0) {
    char bytes[64];
    while (::read(wakeFd_, bytes, sizeof bytes) > 0) {
    }
    if (resized) return *pending();
    return event(TerminalEvent::Kind::wake);
  }
  if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return event(TerminalEvent::Kind::hangup);
  if (watched[0].revents != 0) {
    // The rest of an escape sequence may be a moment behind its first byte.
    ::timeout(30);
    if (std::optional<TerminalEvent> ready = pending()) return *ready;
  }
  return event(TerminalEvent::Kind::timeout);
}

}  // namespace tessary::cli
