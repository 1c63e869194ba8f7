/*
 * Turns keys and clicks into changes of the view, the selection and the display switches, and
 * answers each with an effect telling the caller whether to redraw, refresh, take up a new
 * interval or quit. An open prompt gets a key first, then the help page, and the main key table
 * comes last. The search and the check of a name filter read the frame and rows last given to
 * show(), so these must be current when a key arrives. Messages set along the way wait in the
 * status line until a later key clears them.
 */
#include "top_controls.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace tessary::cli {
namespace {

// The whole text must be a decimal number that fits 32 bits: "501" passes, while "501x", "-1" and
// "4294967296" do not and are then looked up as names.
bool isUid(const std::string& text) {
  std::uint32_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// %g leaves out trailing zeros: 2000 ms reads "2" and 1500 ms reads "1.5".
std::string seconds(std::chrono::milliseconds interval) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(interval.count()) / 1000.0);
  return text;
}

}  // namespace

// The order, tree and command switches come from `view`; of `settings` only the interval, colour
// and mouse are read.
Controls::Controls(const ViewState& view, const Settings& settings, std::function<bool(const std::string&)> knownUser)
    : view_(view),
      interval_(settings.interval),
      colour_(settings.colour),
      mouse_(settings.mouse),
      knownUser_(std::move(knownUser)) {}

Settings Controls::settings() const {
  Settings settings;
  settings.order = view_.order;
  settings.interval = interval_;
  settings.tree = view_.tree;
  settings.command = view_.command;
  settings.colour = colour_;
  settings.mouse = mouse_;
  return settings;
}

// Keeps pointers, not copies: both objects must stay alive while keys are handled, until the next
// call replaces them.
void Controls::show(const Frame& frame, const std::vector<ArrangedRow>& arranged) {
  frame_ = &frame;
  arranged_ = &arranged;
}

void Controls::say(std::string message, bool problem) {
  message_ = std::move(message);
  messageIsProblem_ = problem;
}

void Controls::sortBy(Column key) {
  // The same key again turns the order around, as a click on a sorted header would.
  if (view_.order.key == key) {
    view_.order.reversed = !view_.order.reversed;
  } else {
    // Another column starts unreversed, so P, P, M ends on footprint with no trace of the earlier
    // turn.
    view_.order = {key, false};
  }
}

bool Controls::find(const std::string& text, std::size_t from) {
  if (frame_ == nullptr || arranged_ == nullptr || arranged_->empty() || text.empty()) return false;
  const std::size_t count = arranged_->size();
  // Tries each row once, wrapping at the end: with 5 rows and `from` 5, the order is 0 to 4. So
  // `from` may be one past the last row.
  for (std::size_t step = 0; step < count; ++step) {
    const std::size_t index = (from + step) % count;
    const TopRow& row = frame_->rows[(*arranged_)[index].row];
    if (mentions(row, text)) {
      selection_.selectKey({row.pid, row.start});
      return true;
    }
  }
  return false;
}

KeyEffect Controls::press(int key) {
  if (prompt_) return promptKey(key);
  // The key that closes the help does nothing else, except that q still quits.
  if (help_) {
    help_ = false;
    return key == 'q' ? KeyEffect::quit : KeyEffect::redraw;
  }
  // Cleared before the key acts, so that a message set below lasts until the next key.
  message_.clear();
  switch (key) {
    case 'q':
    case 'Q':
    case keyF10: return KeyEffect::quit;
    case 'h':
    case '?':
    case keyF1: help_ = true; return KeyEffect::redraw;
    case 'P': sortBy(Column::cpu); return KeyEffect::redraw;
    case 'E': sortBy(Column::energy); return KeyEffect::redraw;
    case 'M': sortBy(Column::footprint); return KeyEffect::redraw;
    case 'D': sortBy(Column::disk); return KeyEffect::redraw;
    case 'G': sortBy(Column::gpu); return KeyEffect::redraw;
    case 'N': sortBy(Column::pid); return KeyEffect::redraw;
    case 'C': sortBy(Column::name); return KeyEffect::redraw;
    case 'R': view_.order.reversed = !view_.order.reversed; return KeyEffect::redraw;
    case '<':
    case '>': {
      const auto* begin = std::begin(sortableColumns);
      const auto* end = std::end(sortableColumns);
      const auto* at = std::find(begin, end, view_.order.key);
      // The first and last sortable columns are stops, not a ring: there the order stays
      // untouched, its direction included.
      if (key == '<' && at != begin) view_.order = {*(at - 1), false};
      if (key == '>' && at + 1 != end) view_.order = {*(at + 1), false};
      return KeyEffect::redraw;
    }
    case 'u': prompt_ = Prompt{PromptKind::user, view_.filter.user}; return KeyEffect::redraw;
    case 'o': prompt_ = Prompt{PromptKind::name, view_.filter.name}; return KeyEffect::redraw;
    case '=': view_.filter = {}; return KeyEffect::redraw;
    case '/':
      // Remembered before typing starts, since each typed character moves the selection.
      beforeSearch_ = selection_.key();
      prompt_ = Prompt{PromptKind::search, ""};
      return KeyEffect::redraw;
    case 'n':
    case keyF3:
      if (lastSearch_.empty()) {
        say("/ starts a search");
      } else if (!find(lastSearch_, selection_.index().value_or(0) + 1)) {
        say("Not found: " + lastSearch_, true);
      }
      return KeyEffect::redraw;
    case 'd':
    case 's': prompt_ = Prompt{PromptKind::interval, ""}; return KeyEffect::redraw;
    case keyUp: selection_.move(-1); return KeyEffect::redraw;
    case keyDown: selection_.move(1); return KeyEffect::redraw;
    case keyPageUp: selection_.page(-1); return KeyEffect::redraw;
    case keyPageDown: selection_.page(1); return KeyEffect::redraw;
    case keyHome: selection_.first(); return KeyEffect::redraw;
    case keyEnd: selection_.last(); return KeyEffect::redraw;
    case keyEnter:
    case '\r':
      // Opens only with a row selected, so the dereference below has a key; pressed again, it
      // closes.
      detail_ = !detail_ && selection_.key().has_value();
      // The pane is of this process: it stays on it as the rows sort anew.
      if (detail_) selection_.selectKey(*selection_.key());
      return KeyEffect::redraw;
    case keyEscape: detail_ = false; return KeyEffect::redraw;
    case 't':
    case keyF5: view_.tree = !view_.tree; return KeyEffect::redraw;
    case '+':
    case '-':
      if (!view_.tree) {
        say("+ and - open and close branches of the tree (t shows it)");
      } else if (const std::optional<ProcessKey> selected = selection_.key()) {
        if (key == '-') {
          collapsed_.insert(*selected);
        } else {
          collapsed_.erase(*selected);
        }
        // Counts up even if the set already held, or lacked, the key.
        ++collapsedVersion_;
      }
      return KeyEffect::redraw;
    case 'c':
      view_.command = !view_.command;
      say(view_.command ? "Command lines shown where the terminal is 120 columns or wider" : "Command lines hidden");
      return KeyEffect::redraw;
    case 'z': colour_ = !colour_; return KeyEffect::redraw;
    case 'm':
      mouse_ = !mouse_;
      say(mouse_ ? "Mouse on: click a row to select it, a header to sort" : "Mouse off: the terminal selects text");
      return KeyEffect::redraw;
    case ' ': return KeyEffect::refresh;
    default: return KeyEffect::none;
  }
}

KeyEffect Controls::promptKey(int key) {
  // A reference into the prompt: it dangles once the prompt is reset, so both paths that reset it
  // return at once.
  std::string& text = prompt_->text;
  if (key == keyEnter || key == '\r') return finishPrompt();
  if (key == keyEscape) {
    if (prompt_->kind == PromptKind::search && beforeSearch_) selection_.selectKey(*beforeSearch_);
    prompt_.reset();
    return KeyEffect::redraw;
  }
  if (key == keyBackspace || key == '\b') {
    // Drop one character: its UTF-8 continuation bytes, then its first byte. Bytes, not
    // decoded text: the prompt holds what was typed, and a character cut short by a full
    // prompt goes with one key as well.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
  } else if (key >= 0x20 && key <= 0xFF && key != 0x7F) {
    // Bytes from 0x80 up are let in so that UTF-8 arrives byte by byte; the special keys lie above
    // 0xFF and never get here. At 64 bytes further typing is dropped.
    if (text.size() < 64) text.push_back(static_cast<char>(key));
  } else {
    return KeyEffect::none;
  }
  if (prompt_->kind == PromptKind::search) {
    // Incremental: the selection goes to the first match from where the search began.
    message_.clear();
    // Going back first makes each edit search from the same row: after "ab" has jumped ahead,
    // deleting the "b" can find an earlier match for "a". With no match the selection stays at the
    // start.
    if (beforeSearch_) selection_.selectKey(*beforeSearch_);
    if (!text.empty() && !find(text, selection_.index().value_or(0))) say("Not found: " + text, true);
  }
  return KeyEffect::redraw;
}

KeyEffect Controls::finishPrompt() {
  // A copy, because the reset destroys the prompt while its text is still needed.
  const Prompt prompt = *prompt_;
  prompt_.reset();
  message_.clear();
  const std::string& text = prompt.text;
  switch (prompt.kind) {
    case PromptKind::user:
      // A number is accepted without asking for an account, so a uid with no name can be filtered
      // too. Blank lifts the filter.
      if (!text.empty() && !isUid(text) && !knownUser_(text)) {
        say("No user named \"" + text + "\": the filter stays as it was", true);
        return KeyEffect::redraw;
      }
      view_.filter.user = text;
      return KeyEffect::redraw;
    case PromptKind::name: {
      // Tested against all rows of the frame with the name alone, so the user filter in force
      // cannot cause a refusal. Without a frame, or while it is still measuring, the text is
      // accepted unchecked.
      const bool anyMatch = text.empty() || frame_ == nullptr || frame_->measuring ||
                            std::any_of(frame_->rows.begin(), frame_->rows.end(), [&](const TopRow& row) {
                              Filter filter;
                              filter.name = text;
                              return matches(row, filter);
                            });
      if (!anyMatch) {
        say("No process name contains \"" + text + "\": the filter stays as it was", true);
        return KeyEffect::redraw;
      }
      view_.filter.name = text;
      return KeyEffect::redraw;
    }
    case PromptKind::interval: {
      // Enter on an empty prompt keeps the interval, with no complaint.
      if (text.empty()) return KeyEffect::redraw;
      char* end = nullptr;
      const double value = std::strtod(text.c_str(), &end);
      // The end check refuses "5x" and blanks alone, and the finite check refuses "nan", which
      // would pass both range comparisons.
      if (*end != '\0' || !std::isfinite(value) || value < 0.1 || value > 86400) {
        say("The interval is seconds from 0.1 to 86400: it stays " + seconds(interval_) + " s", true);
        return KeyEffect::redraw;
      }
      // Rounded to the nearest millisecond: "0.25" becomes 250.
      interval_ = std::chrono::milliseconds(std::lround(value * 1000));
      say("Refreshing every " + seconds(interval_) + " s");
      return KeyEffect::interval;
    }
    // The selection already moved while typing; this only keeps the text for n and F3. An empty
    // text forgets the previous search.
    case PromptKind::search: lastSearch_ = text; return KeyEffect::redraw;
  }
  return KeyEffect::redraw;
}

KeyEffect Controls::click(const Click& click, const Screen& screen) {
  if (!mouse_ || help_) return KeyEffect::none;
  switch (click.kind) {
    // The wheel moves the selection by three rows wherever the pointer is.
    case Click::Kind::wheelUp: selection_.move(-3); return KeyEffect::redraw;
    case Click::Kind::wheelDown: selection_.move(3); return KeyEffect::redraw;
    default: break;
  }
  if (click.y == screen.columnHeader) {
    for (const ColumnSlot& slot : screen.layout) {
      const bool last = &slot == &screen.layout.back();
      // The last column reaches to the right edge, past its own width. A click in a gap between
      // two columns matches neither and ends in no effect.
      if (click.x < slot.offset || (!last && click.x >= slot.offset + slot.width)) continue;
      if (!sortable(slot.column)) return KeyEffect::none;
      sortBy(slot.column);
      return KeyEffect::redraw;
    }
    return KeyEffect::none;
  }
  if (click.y >= screen.firstRow && click.y < screen.firstRow + screen.rowsShown) {
    // The list may be scrolled: with top 20 and the first row at y 8, a click at y 10 selects row
    // 22.
    selection_.select(selection_.top() + (click.y - screen.firstRow));
    // A double press only opens the pane; unlike Enter, it does not close an open one.
    if (click.kind == Click::Kind::doublePress) detail_ = true;
    return KeyEffect::redraw;
  }
  return KeyEffect::none;
}

StyledLine Controls::statusLine() const {
  StyledLine line;
  // A prompt hides any message and the summary, save for a failed search, which is shown beside
  // the text being typed.
  if (prompt_) {
    const char* label = "";
    std::string current;
    switch (prompt_->kind) {
      case PromptKind::user: label = "Show the user (blank for all): "; break;
      case PromptKind::name: label = "Show names containing (blank for all): "; break;
      case PromptKind::interval:
        label = "Refresh every how many seconds";
        current = " (now " + seconds(interval_) + "): ";
        break;
      case PromptKind::search: label = "Search names and command lines: "; break;
    }
    line.add(label, Style::label).add(current, Style::label).add(prompt_->text + "_", Style::value);
    if (prompt_->kind == PromptKind::search && !message_.empty()) line.add("  " + message_, Style::error);
    return line;
  }
  if (!message_.empty()) return line.add(message_, messageIsProblem_ ? Style::error : Style::warning);
  return line.add(viewSummary(view_) + " - h: help, q: quit", Style::plain);
}

}  // namespace tessary::cli
