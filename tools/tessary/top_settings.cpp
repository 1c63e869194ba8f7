/*
 * Reads, merges and rewrites the key=value file behind the live view's settings. loadSettings
 * passes the file's text to parseSettings; settingsToSave lays what changed during the run over
 * what was loaded; saveSettings writes the text from formatSettings to a side file and renames it
 * into place. Loading and saving both hold a CallersFileGroup to their end and give up before
 * touching a file when it was not taken. Failures come back as a Result whose message names the
 * path.
 */
#include "top_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/callers_file_group.h"
#include "system/unique_fd.h"
#include "top_options.h"

namespace tessary::cli {
namespace {

// The spellings are matched exactly ("On" gives nothing), and nothing differs from false, so that
// a bad value leaves the setting as it was.
std::optional<bool> onOff(std::string_view value) {
  if (value == "on" || value == "true" || value == "yes" || value == "1") return true;
  if (value == "off" || value == "false" || value == "no" || value == "0") return false;
  return std::nullopt;
}

// Drops a carriage return at the end too, so that files with CRLF line ends read the same. The
// result is a view into `text`.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Starts from the defaults and overwrites a field for each usable line, so the last usable value
// of a repeated key wins.
Settings parseSettings(std::string_view text) {
  Settings settings;
  while (!text.empty()) {
    // Without a final newline find gives npos; the two min calls then keep both cuts inside the
    // text, and the loop ends.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = line.find('=');
    // "#" starts a comment only at the front of a line: "interval=2 # slow" is refused below,
    // because strtod stops before the end of the value.
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    const std::string value(trimmed(line.substr(equals + 1)));
    if (key == "sort") {
      if (const auto column = sortFieldNamed(value)) settings.order.key = *column;
    } else if (key == "reversed") {
      if (const auto on = onOff(value)) settings.order.reversed = *on;
    } else if (key == "interval") {
      char* after = nullptr;
      const double seconds = std::strtod(value.c_str(), &after);
      if (!value.empty() && *after == '\0' && std::isfinite(seconds) && seconds >= 0.1 && seconds <= 86400) {
        settings.interval = std::chrono::milliseconds(std::lround(seconds * 1000));
      }
    } else if (key == "tree" || key == "command" || key == "colour" || key == "mouse") {
      const auto on = onOff(value);
      if (!on) continue;
      (key == "tree"      ? settings.tree
       : key == "command" ? settings.command
       : key == "colour"  ? settings.colour
                          : settings.mouse) = *on;
    }
  }
  return settings;
}

// Compares with the values at the start of the run, not with the file's. With 1 s in the file and
// 5 s at the start, quitting at 5 s saves 1 s, while changing to 2 s saves 2 s. The sort key and
// its direction count as one field, so reversing the sort also saves the key in use.
Settings settingsToSave(const Settings& loaded, const Settings& started, const Settings& now) {
  Settings saved = loaded;
  if (now.order != started.order) saved.order = now.order;
  if (now.interval != started.interval) saved.interval = now.interval;
  if (now.tree != started.tree) saved.tree = now.tree;
  if (now.command != started.command) saved.command = now.command;
  if (now.colour != started.colour) saved.colour = now.colour;
  if (now.mouse != started.mouse) saved.mouse = now.mouse;
  return saved;
}

// Comments and unknown lines added by hand do not outlive a save, since this text replaces the
// whole file.
std::string formatSettings(const Settings& settings) {
  const auto on = [](bool value) { return value ? "on" : "off"; };
  char interval[32];
  std::snprintf(interval, sizeof interval, "%g", static_cast<double>(settings.interval.count()) / 1000.0);
  std::string text = "# tessary top: written when the view quits\n";
  text += "sort=" + sortFieldName(settings.order.key) + "\n";
  text += std::string("reversed=") + on(settings.order.reversed) + "\n";
  text += std::string("interval=") + interval + "\n";
  text += std::string("tree=") + on(settings.tree) + "\n";
  text += std::string("command=") + on(settings.command) + "\n";
  text += std::string("colour=") + on(settings.colour) + "\n";
  text += std::string("mouse=") + on(settings.mouse) + "\n";
  return text;
}

std::optional<std::string> settingsPath(const std::function<const char*(const char*)>& variable) {
  const char* config = variable("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tessary/top.conf";
  const char* home = variable("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/tessary/top.conf";
  return std::nullopt;
}

Result<Settings> loadSettings(const std::string& path) {
  // As the user, not as the client's group: the file is the user's.
  const system::CallersFileGroup callers;
  if (!callers.taken()) return Failure{"cannot read " + path + " as its user"};
  std::error_code error;
  // exists also gives false when the check itself fails; only `error` tells that from a missing
  // file.
  if (!std::filesystem::exists(path, error)) {
    if (error) return Failure{"cannot read " + path + ": " + error.message()};
    return Settings{};
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf())) return Failure{"cannot read " + path};
  return parseSettings(text.str());
}

namespace {

// Makes the folders of `folder` that are missing, each 0700 as the XDG rules ask.
Result<void> makeFolders(const std::filesystem::path& folder) {
  // Climbs to the nearest folder that exists, then makes the missing ones on the way back, as
  // mkdir makes one level at a time.
  if (folder.empty()) return {};
  std::error_code error;
  if (std::filesystem::is_directory(folder, error)) return {};
  if (Result<void> parent = makeFolders(folder.parent_path()); !parent) return parent;
  // EEXIST is no failure: another process may have made the folder since the check above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Failure{"cannot make " + folder.string() + ": " + std::strerror(errno)};
  }
  return {};
}

// A new file of its user's alone, never one that was there (nor what a link there names).
Result<system::UniqueFd> newFile(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    system::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EEXIST || attempt > 0) break;
    (void)::unlink(path.c_str());  // left by a run that ended while it wrote
  }
  return Failure{"cannot write " + path + ": " + std::strerror(errno)};
}

}  // namespace

Result<void> saveSettings(const std::string& path, const Settings& settings) {
  const system::CallersFileGroup callers;
  if (!callers.taken()) return Failure{"cannot write " + path + " as its user"};
  const std::filesystem::path file(path);
  if (Result<void> folders = makeFolders(file.parent_path()); !folders) return folders;
  // In the same folder as the target, so that the rename stays on one file system and readers find
  // either the old file or the new one.
  const std::string partial = path + ".new";
  Result<system::UniqueFd> out = newFile(partial);
  if (!out) return out.error();
  const std::string text = formatSettings(settings);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(out.value().get(), text.data() + written, text.size() - written);
    // write can be interrupted, or take only part of the text; the loop goes on from `written`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)::unlink(partial.c_str());
      return Failure{"cannot write " + partial};
    }
    written += static_cast<std::size_t>(n);
  }
  std::error_code error;
  std::filesystem::rename(partial, file, error);
  if (error) {
    (void)::unlink(partial.c_str());
    return Failure{"cannot write " + path};
  }
  return {};
}

}  // namespace tessary::cli
