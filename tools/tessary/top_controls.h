#pragma once
// The live view's keys, without a terminal: sort keys, reverse, the filter prompts (typed on
// the status line while the view goes on refreshing), help and quit.
#include <optional>
#include <string>

#include "top_screen_text.h"

namespace tessary::cli {

// Keys beyond plain characters, as the terminal front hands them over.
inline constexpr int keyEnter = '\n';
inline constexpr int keyEscape = 27;
inline constexpr int keyBackspace = 127;

enum class KeyEffect { none, redraw, refresh, quit };

class Controls {
 public:
  explicit Controls(ViewState view) : view_(std::move(view)) {}

  KeyEffect press(int key);

  const ViewState& view() const { return view_; }
  bool showingHelp() const { return help_; }
  bool prompting() const { return prompt_.has_value(); }
  // The status line: the prompt being typed, or the sort and filter summary.
  std::string statusLine() const;

 private:
  enum class PromptKind { user, name };
  struct Prompt {
    PromptKind kind;
    std::string text;
  };
  KeyEffect promptKey(int key);
  void sortBy(Column key);

  ViewState view_;
  std::optional<Prompt> prompt_;
  bool help_ = false;
};

}  // namespace tessary::cli
