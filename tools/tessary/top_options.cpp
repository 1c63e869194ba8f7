/*
 * Parses the arguments of the top view into a TopOptions. parseTopOptions walks the letters of
 * each argument: switches set their flag at once, while a letter that takes a value hands the text
 * to applyValue, which checks it and stores it. The first problem ends the parse with its message,
 * and no options are returned. When a flag is repeated the later value wins, except that -p adds
 * to the pids gathered so far.
 */
#include "top_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "system/account_names.h"

namespace tessary::cli {
namespace {

// The whole text must be a number that fits T: empty text, "12x", " 5" and "+5" are refused, and
// so is a value out of range.
template <class T>
std::optional<T> wholeNumber(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Letters that stand alone, and those that take a value (glued on or the next argument).
constexpr const char* switches = "bct";
constexpr const char* valued = "dnoupw";

bool isUid(const std::string& text) { return wholeNumber<std::uint32_t>(text).has_value(); }

// Returns the problem, or nothing once the value is stored. The default case serves -w, so a
// letter added to valued needs a case of its own.
std::optional<std::string> applyValue(TopOptions& options, char flag, const std::string& value,
                                      const UserCheck& knownUser) {
  switch (flag) {
    case 'd': {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // Empty text must be tested apart, since strtod then leaves end on the closing NUL as after
      // a full parse. NaN would pass both range comparisons, hence isfinite.
      if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0.1 || seconds > 86400) {
        return "-d takes seconds from 0.1 to 86400";
      }
      options.interval = std::chrono::milliseconds(std::lround(seconds * 1000));
      options.intervalGiven = true;
      return std::nullopt;
    }
    case 'n': {
      const auto count = wholeNumber<long>(value);
      if (!count || *count < 1) return "-n takes a count of at least 1";
      options.frames = *count;
      return std::nullopt;
    }
    case 'o': {
      // A leading "+" or "-" as top takes it: highest or lowest first.
      std::string name = value;
      const char direction = !name.empty() && (name[0] == '+' || name[0] == '-') ? name[0] : '\0';
      if (direction != '\0') name.erase(0, 1);
      const auto key = sortFieldNamed(name);
      if (!key) return "-o takes one of cpu, mem, disk, gpu, energy, pid, name";
      const bool ascending = direction == '\0' ? ascendingByDefault(*key) : direction == '-';
      // The second part says whether the order is the reverse of the column's default: for a
      // column ascending by default, "+" gives true and "-" gives false.
      options.view.order = {*key, ascending != ascendingByDefault(*key)};
      options.sortGiven = true;
      return std::nullopt;
    }
    case 'u':
      if (value.empty()) return "-u takes a user name or uid";
      if (!isUid(value) && !knownUser(value)) return "no user named " + value;
      options.view.filter.user = value;
      return std::nullopt;
    case 'p': {
      std::size_t start = 0;
      // With "1," the second pass starts at 2, the length, and finds an empty piece, which is
      // refused; the <= is what lets that pass run. An empty value fails the same way.
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const auto pid = wholeNumber<std::int32_t>(value.substr(start, comma - start));
        if (!pid || *pid < 1) return "-p takes process ids separated by commas";
        options.view.filter.pids.push_back(*pid);
        start = comma + 1;
      }
      return std::nullopt;
    }
    default: {
      const auto columns = wholeNumber<std::size_t>(value);
      if (!columns || *columns < 40 || *columns > 4096) return "-w takes a width from 40 to 4096 columns";
      options.width = *columns;
      return std::nullopt;
    }
  }
}

}  // namespace

bool accountExists(const std::string& user) { return system::AccountNames::uidOf(user).has_value(); }

std::optional<Column> sortFieldNamed(const std::string& name) {
  if (name == "cpu") return Column::cpu;
  if (name == "mem" || name == "memory" || name == "footprint") return Column::footprint;
  if (name == "disk") return Column::disk;
  if (name == "gpu") return Column::gpu;
  if (name == "energy") return Column::energy;
  if (name == "pid") return Column::pid;
  if (name == "name") return Column::name;
  return std::nullopt;
}

std::string sortFieldName(Column column) {
  switch (column) {
    case Column::footprint: return "mem";
    case Column::disk: return "disk";
    case Column::gpu: return "gpu";
    case Column::energy: return "energy";
    case Column::pid: return "pid";
    case Column::name: return "name";
    // Columns that -o cannot name come out as cpu too.
    default: return "cpu";
  }
}

Result<TopOptions> parseTopOptions(const std::vector<std::string>& arguments, const UserCheck& knownUser) {
  TopOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-') return Failure{"unknown option " + argument};
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const char flag = argument[at];
      if (std::strchr(switches, flag) != nullptr) {
        if (flag == 'b') options.batch = true;
        if (flag == 'c') options.view.command = true;
        if (flag == 't') options.view.tree = true;
        continue;
      }
      if (std::strchr(valued, flag) == nullptr) return Failure{"unknown option -" + std::string(1, flag)};
      // The value is the rest of this argument, or else the next one.
      std::string value = argument.substr(at + 1);
      // In "-bn1" the value is "1"; in "-bn 1" the next argument is taken and i moves past it.
      // That argument is not examined for a dash, so "-o -pid" works.
      if (value.empty()) {
        if (i + 1 == arguments.size()) return Failure{"-" + std::string(1, flag) + " needs a value"};
        value = arguments[++i];
      }
      if (std::optional<std::string> problem = applyValue(options, flag, value, knownUser)) return Failure{*problem};
      break;
    }
  }
  return options;
}

}  // namespace tessary::cli
