#pragma once
// The live view's keys and mouse, without a terminal: sorting, moving the selection and
// scrolling, the tree, the detail pane, the search, the filter and interval prompts (typed on
// the status line while the view goes on refreshing), colour, help and quit.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "top_screen.h"
#include "top_settings.h"

namespace tessary::cli {

// Keys beyond plain characters, as the terminal front hands them over.
inline constexpr int keyEnter = '\n';
inline constexpr int keyEscape = 27;
inline constexpr int keyBackspace = 127;
inline constexpr int keyUp = 0x10001;
inline constexpr int keyDown = 0x10002;
inline constexpr int keyPageUp = 0x10003;
inline constexpr int keyPageDown = 0x10004;
inline constexpr int keyHome = 0x10005;
inline constexpr int keyEnd = 0x10006;
inline constexpr int keyF1 = 0x10011;
inline constexpr int keyF3 = 0x10013;
inline constexpr int keyF5 = 0x10015;
inline constexpr int keyF10 = 0x1001A;

enum class KeyEffect { none, redraw, refresh, interval, quit };

struct Click {
  std::size_t x = 0, y = 0;
  enum class Kind { press, doublePress, wheelUp, wheelDown } kind = Kind::press;
};

class Controls {
 public:
  // `knownUser` says whether a user filter names an account.
  Controls(const ViewState& view, const Settings& settings, std::function<bool(const std::string&)> knownUser);

  KeyEffect press(int key);
  KeyEffect click(const Click& click, const Screen& screen);

  // The rows of the frame on screen, in the order shown, for the search and the filters'
  // checks. Valid until the next call.
  void show(const Frame& frame, const std::vector<ArrangedRow>& arranged);

  const ViewState& view() const { return view_; }
  Selection& selection() { return selection_; }
  const Selection& selection() const { return selection_; }
  const CollapsedSet& collapsed() const { return collapsed_; }
  // Changes whenever a branch is folded or opened.
  std::uint64_t collapsedVersion() const { return collapsedVersion_; }
  bool detailOpen() const { return detail_; }
  bool showingHelp() const { return help_; }
  bool prompting() const { return prompt_.has_value(); }
  std::chrono::milliseconds interval() const { return interval_; }
  bool colour() const { return colour_; }
  bool mouse() const { return mouse_; }
  // The settings as they are now, to be saved.
  Settings settings() const;

  // The status line: the prompt being typed, a message, or the sort and filter summary.
  StyledLine statusLine() const;

 private:
  enum class PromptKind { user, name, interval, search };
  struct Prompt {
    PromptKind kind;
    std::string text;
  };
  KeyEffect promptKey(int key);
  KeyEffect finishPrompt();
  void sortBy(Column key);
  // Selects the first shown row from `from` on (wrapping) that mentions `text`.
  bool find(const std::string& text, std::size_t from);
  void say(std::string message, bool problem = false);

  ViewState view_;
  Selection selection_;
  CollapsedSet collapsed_;
  std::uint64_t collapsedVersion_ = 0;
  std::chrono::milliseconds interval_;
  bool colour_, mouse_;
  std::function<bool(const std::string&)> knownUser_;
  std::optional<Prompt> prompt_;
  std::optional<ProcessKey> beforeSearch_;  // where Escape puts the selection back
  std::string lastSearch_;
  bool help_ = false;
  bool detail_ = false;
  std::string message_;
  bool messageIsProblem_ = false;
  const Frame* frame_ = nullptr;
  const std::vector<ArrangedRow>* arranged_ = nullptr;
};

}  // namespace tessary::cli
