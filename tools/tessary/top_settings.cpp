#include "top_settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "top_options.h"

namespace tessary::cli {
namespace {

std::optional<bool> onOff(std::string_view value) {
  if (value == "on" || value == "true" || value == "yes" || value == "1") return true;
  if (value == "off" || value == "false" || value == "no" || value == "0") return false;
  return std::nullopt;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

Settings parseSettings(std::string_view text) {
  Settings settings;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = trimmed(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t equals = line.find('=');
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
  std::error_code error;
  if (!std::filesystem::exists(path, error)) {
    if (error) return Failure{"cannot read " + path + ": " + error.message()};
    return Settings{};
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  if (!file || !(text << file.rdbuf())) return Failure{"cannot read " + path};
  return parseSettings(text.str());
}

Result<void> saveSettings(const std::string& path, const Settings& settings) {
  const std::filesystem::path file(path);
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return Failure{"cannot make " + file.parent_path().string() + ": " + error.message()};
  const std::string partial = path + ".new";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << formatSettings(settings);
    out.flush();
    if (!out) return Failure{"cannot write " + partial};
  }
  std::filesystem::rename(partial, file, error);
  if (error) {
    std::filesystem::remove(partial, error);
    return Failure{"cannot write " + path};
  }
  return {};
}

}  // namespace tessary::cli
