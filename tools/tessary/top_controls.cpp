#include "top_controls.h"

#include <algorithm>
#include <iterator>

namespace tessary::cli {

void Controls::sortBy(Column key) {
  // The same key again turns the order around, as a click on a sorted header would.
  if (view_.order.key == key) {
    view_.order.reversed = !view_.order.reversed;
  } else {
    view_.order = {key, false};
  }
}

KeyEffect Controls::press(int key) {
  if (prompt_) return promptKey(key);
  if (help_) {
    help_ = false;
    return key == 'q' ? KeyEffect::quit : KeyEffect::redraw;
  }
  switch (key) {
    case 'q':
    case 'Q': return KeyEffect::quit;
    case 'h':
    case '?': help_ = true; return KeyEffect::redraw;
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
      if (key == '<' && at != begin) view_.order = {*(at - 1), false};
      if (key == '>' && at + 1 != end) view_.order = {*(at + 1), false};
      return KeyEffect::redraw;
    }
    case 'u': prompt_ = Prompt{PromptKind::user, view_.filter.user}; return KeyEffect::redraw;
    case 'o': prompt_ = Prompt{PromptKind::name, view_.filter.name}; return KeyEffect::redraw;
    case '=': view_.filter = {}; return KeyEffect::redraw;
    case ' ': return KeyEffect::refresh;
    default: return KeyEffect::none;
  }
}

KeyEffect Controls::promptKey(int key) {
  std::string& text = prompt_->text;
  if (key == keyEnter || key == '\r') {
    (prompt_->kind == PromptKind::user ? view_.filter.user : view_.filter.name) = text;
    prompt_.reset();
  } else if (key == keyEscape) {
    prompt_.reset();
  } else if (key == keyBackspace || key == '\b') {
    // Drop one character: its UTF-8 continuation bytes, then its first byte. Bytes, not
    // decoded text: the prompt holds what was typed, and a character cut short by a full
    // prompt goes with one key as well.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty()) text.pop_back();
  } else if (key >= 0x20 && key <= 0xFF && key != 0x7F) {
    if (text.size() < 64) text.push_back(static_cast<char>(key));
  } else {
    return KeyEffect::none;
  }
  return KeyEffect::redraw;
}

std::string Controls::statusLine() const {
  if (!prompt_) return viewSummary(view_) + " - h: help, q: quit";
  const char* label = prompt_->kind == PromptKind::user ? "Show the user (blank for all): "
                                                        : "Show names containing (blank for all): ";
  return label + prompt_->text + "_";
}

}  // namespace tessary::cli
