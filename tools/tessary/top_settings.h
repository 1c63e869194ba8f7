#pragma once
// The live view's settings, kept between runs in $XDG_CONFIG_HOME/tessary/top.conf (else
// ~/.config/tessary/top.conf): the sort, the refresh interval, the tree, command lines,
// colour and the mouse. One "key=value" a line; a line it does not know, or a value it cannot
// take, is passed over, so that an old or hand-edited file never stops the view.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "top_table.h"

namespace tessary::cli {

struct Settings {
  SortOrder order;
  std::chrono::milliseconds interval{1000};
  bool tree = false;
  bool command = true;  // command lines where the terminal is wide enough
  bool colour = true;
  bool mouse = true;
  bool operator==(const Settings&) const = default;
};

Settings parseSettings(std::string_view text);

// What to write back: the file's settings with what the person changed while the view ran
// (from `started` to `now`), and nothing of what the command line chose for this run only.
Settings settingsToSave(const Settings& loaded, const Settings& started, const Settings& now);
std::string formatSettings(const Settings& settings);

// The file's path from the environment (`variable` reads one), or nothing without
// XDG_CONFIG_HOME and HOME (a relative XDG_CONFIG_HOME is ignored, as the XDG rules say).
std::optional<std::string> settingsPath(const std::function<const char*(const char*)>& variable);

// The settings in the file; the defaults when it is missing. A file that cannot be read is
// a failure (the view then goes on with the defaults, saying so).
Result<Settings> loadSettings(const std::string& path);
// Writes the file whole (a new file renamed over the old one), making its directory.
Result<void> saveSettings(const std::string& path, const Settings& settings);

}  // namespace tessary::cli
