#pragma once
// The header of the live view: a title line (clock, uptime, tasks, how the service is doing),
// then meters, each a bar with its figure and a sparkline of its recent values: one per CPU
// and the total, memory, swap, load, the CPU temperature and the total energy impact. The
// meters are laid out in as many columns as the width allows; where one meter per CPU would
// take more lines than the header may, the CPUs become one strip of a cell each.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "top_host.h"
#include "top_sparkline.h"
#include "top_styled.h"

namespace tessary::cli {

// How the service is doing, for the title line.
struct ServiceState {
  enum class Kind { measuring, answering, notice, failing };
  Kind kind = Kind::measuring;
  std::string text;  // "service 7", "waiting 4 s for the service", "the service closed the connection - reconnecting"
};

struct HeaderData {
  std::string clock;  // "07:41:03"
  HostReading host;
  std::optional<CpuUse> cpu;
  std::optional<double> celsius;
  std::string temperatureNote;  // "die", "proximity", "none" (no sensor), or why it failed
  bool temperatureFailed = false;
  std::optional<double> energy;  // the sum over every process listed
  std::string energyNote;        // "42 s" (the report's window), "no report yet", or why it failed
  bool energyFailed = false;
  std::size_t processes = 0;
  std::size_t shown = 0;
  ServiceState service;
  const HostHistory* history = nullptr;
};

struct Look {
  Glyphs glyphs = Glyphs::unicode;
  bool monochrome = false;  // bars then tell their parts apart by character, not colour
};

// At most `maxLines` lines (at least 2), each at most `width` columns.
std::vector<StyledLine> composeHeader(const HeaderData& data, std::size_t width, std::size_t maxLines, Look look);

// The header as plain text for batch mode: the same facts in sentences, no bars.
std::vector<std::string> headerText(const HeaderData& data);

// "3 days, 04:05", "04:05:09" (under a day).
std::string uptimeText(double seconds);

}  // namespace tessary::cli
