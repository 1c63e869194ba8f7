#include "cli_output.h"

#include <algorithm>
#include <cstdio>

#include "platform/json_encoder.h"
#include "protocol/visible_name.h"
#include "top_table.h"

namespace tessary::cli {

std::string humanBytes(double bytes) {
  static const char* const units[] = {"B", "K", "M", "G", "T", "P"};
  std::size_t unit = 0;
  while (bytes >= 1024.0 && unit + 1 < std::size(units)) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f%s", bytes, units[unit]);
  } else {
    std::snprintf(text, sizeof text, bytes < 10 ? "%.1f%s" : "%.0f%s", bytes, units[unit]);
  }
  return text;
}

namespace {

std::string fixed(const std::optional<double>& value, const char* format) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, *value);
  return text;
}

// Exactly `width` terminal columns: cut with a "+" mark. A name's controls, bidirectional
// overrides and invisible characters are written out (as the live view does), so that a
// process cannot redraw or reorder the terminal of whoever lists it.
std::string padded(const std::string& text, std::size_t width) {
  const std::string fitted = fitText(protocol::visibleName(text), width);
  return fitted + std::string(width - displayWidth(fitted), ' ');
}

}  // namespace

std::string formatTable(std::vector<Row> rows, std::size_t limit) {
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.rate.cpuPercent.value_or(-1) > b.rate.cpuPercent.value_or(-1);
  });
  if (limit > 0 && rows.size() > limit) rows.resize(limit);
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%7s %-10s %-24s %6s %9s %8s %8s\n", "PID", "USER", "NAME", "CPU%", "FOOTPRINT",
                "DISK/s", "GPUms/s");
  out += line;
  for (const Row& row : rows) {
    const client::ProcessRate& rate = row.rate;
    const std::string memory = rate.memory ? humanBytes(static_cast<double>(*rate.memory)) : "-";
    const std::string disk = rate.diskBytesPerSecond ? humanBytes(*rate.diskBytesPerSecond) : "-";
    std::snprintf(line, sizeof line, "%7d %s %s %6s %9s %8s %8s\n", rate.id, padded(row.user, 10).c_str(),
                  padded(rate.name, 24).c_str(), fixed(rate.cpuPercent, "%.1f").c_str(), memory.c_str(), disk.c_str(),
                  fixed(rate.gpuMillisecondsPerSecond, "%.1f").c_str());
    out += line;
  }
  return out;
}

std::string formatJson(const std::vector<Row>& rows) {
  platform::JsonWriter writer;
  writer.beginArray();
  for (const Row& row : rows) {
    writer.beginObject();
    // The exporter's words for the same quantities (its labels pid, name, user; footprint_bytes).
    writer.field("pid", row.rate.id);
    writer.field("start", row.rate.start);
    writer.field("name", row.rate.name);
    writer.field("user", row.user);
    writer.field("cpu_percent", row.rate.cpuPercent);
    writer.field("footprint_bytes", row.rate.memory);
    writer.field("disk_bytes_per_second", row.rate.diskBytesPerSecond);
    writer.field("gpu_milliseconds_per_second", row.rate.gpuMillisecondsPerSecond);
    writer.endObject();
  }
  writer.endArray();
  return std::move(writer).finish().value_or("[]");
}

}  // namespace tessary::cli
