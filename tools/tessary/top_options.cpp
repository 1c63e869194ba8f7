#include "top_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessary::cli {
namespace {

template <class T>
std::optional<T> wholeNumber(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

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

Result<TopOptions> parseTopOptions(const std::vector<std::string>& arguments) {
  TopOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (flag == "-b") {
      options.batch = true;
      continue;
    }
    if (flag != "-d" && flag != "-n" && flag != "-o" && flag != "-u" && flag != "-p" && flag != "-w") {
      return Failure{"unknown option " + flag};
    }
    if (i + 1 == arguments.size()) return Failure{flag + " needs a value"};
    const std::string& value = arguments[++i];
    if (flag == "-d") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds < 0.1 || seconds > 86400) {
        return Failure{"-d takes seconds from 0.1 to 86400"};
      }
      options.interval = std::chrono::milliseconds(std::lround(seconds * 1000));
    } else if (flag == "-n") {
      const auto count = wholeNumber<long>(value);
      if (!count || *count < 1) return Failure{"-n takes a count of at least 1"};
      options.frames = *count;
    } else if (flag == "-o") {
      const auto key = sortFieldNamed(value);
      if (!key) return Failure{"-o takes one of cpu, mem, disk, gpu, energy, pid, name"};
      options.view.order = {*key, false};
    } else if (flag == "-u") {
      if (value.empty()) return Failure{"-u takes a user name or uid"};
      options.view.filter.user = value;
    } else if (flag == "-p") {
      std::size_t start = 0;
      while (start <= value.size()) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const auto pid = wholeNumber<std::int32_t>(value.substr(start, comma - start));
        if (!pid || *pid < 1) return Failure{"-p takes process ids separated by commas"};
        options.view.filter.pids.push_back(*pid);
        start = comma + 1;
      }
    } else {
      const auto columns = wholeNumber<std::size_t>(value);
      if (!columns || *columns < 40 || *columns > 4096) return Failure{"-w takes a width from 40 to 4096 columns"};
      options.width = *columns;
    }
  }
  return options;
}

}  // namespace tessary::cli
