#include "plist_writer.h"

#include <time.h>

#include <charconv>

namespace tessary::sampler {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t sequenceLength(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t low = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, low = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, low = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, low = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code == 0xFFFE || code == 0xFFFF) return 0;  // not XML characters
  return length;
}

void appendNumber(std::string& out, double value) {
  char buffer[32];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error == std::errc()) out.append(buffer, end);
}

void appendInteger(std::string& out, std::uint64_t value) {
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error == std::errc()) out.append(buffer, end);
}

// ISO 8601 in UTC, the form of a property-list date.
void appendDate(std::string& out, std::int64_t unixSeconds) {
  const time_t seconds = static_cast<time_t>(unixSeconds);
  tm utc{};
  char text[32];
  if (gmtime_r(&seconds, &utc) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    out += "1970-01-01T00:00:00Z";
    return;
  }
  out += text;
}

// Standard base64 with padding, the text of a property-list data element.
void appendBase64(std::string& out, const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < size; i += 3) {
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (i + 1 < size ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (i + 2 < size ? std::uint32_t{bytes[i + 2]} : 0);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += i + 1 < size ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < size ? digits[group & 63] : '=';
  }
}

// The little-endian bytes of `value`, as data.
void appendData(std::string& out, std::uint64_t value, std::size_t size) {
  unsigned char bytes[8];
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  out += "<data>";
  appendBase64(out, bytes, size);
  out += "</data>";
}

}  // namespace

void appendXmlText(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const char c = bytes.front();
    const std::size_t length = sequenceLength(bytes);
    if (length == 0) {
      out += replacement;
      bytes.remove_prefix(1);
      continue;
    }
    if (length == 1) {
      const auto ascii = static_cast<unsigned char>(c);
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (ascii < 0x20 && c != '\t' && c != '\n') {
        out += replacement;  // control characters (and CR, which XML would turn into LF)
      } else {
        out += c;
      }
    } else {
      out.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length);
  }
}

void appendSampleDocument(std::string& out, const SampleHeader& header, const std::vector<TaskImpact>& tasks) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  out += "<key>timestamp</key><date>";
  appendDate(out, header.takenAtUnixSeconds);
  out += "</date>\n<key>sample_index</key><integer>";
  appendInteger(out, header.index);
  out += "</integer>\n<key>is_delta</key><true/>\n<key>elapsed_ns</key><integer>";
  appendInteger(out, header.elapsedNs);
  out += "</integer>\n<key>energy_model</key><dict><key>package_energy_known</key>";
  out += header.packageEnergyKnown ? "<true/>" : "<false/>";
  out += "<key>weights</key><array><real>100</real><real>";
  appendNumber(out, 100 * wakeupCostCpuSeconds);
  out += "</real></array></dict>\n";
  out += "<key>tasks</key>\n<array>\n";
  for (const TaskImpact& task : tasks) {
    out += "<dict><key>pid</key><integer>";
    out += std::to_string(task.pid);
    out += "</integer><key>name</key><string>";
    appendXmlText(out, task.name);
    out += "</string><key>energy_impact_per_s</key><real>";
    appendNumber(out, task.energyImpactPerSecond);
    out += "</real><key>cputime_ms_per_s</key><real>";
    appendNumber(out, task.cpuMillisecondsPerSecond);
    out += "</real><key>wakeups_per_s</key><real>";
    appendNumber(out, task.wakeupsPerSecond);
    // The task's own extras stay short: at 20,000 processes the document must still fit
    // the daemon's bound on one document.
    out += "</real><key>idle</key>";
    out += task.cpuMillisecondsPerSecond == 0 ? "<true/>" : "<false/>";
    out += "<key>id</key>";
    appendData(out, static_cast<std::uint32_t>(task.pid), 4);
    out += "<key>split</key><dict><key>cpu</key><array><real>";
    appendNumber(out, task.cpuMillisecondsPerSecond);
    out += "</real></array></dict></dict>\n";
  }
  out += "</array>\n<key>sampler</key><data>";
  const unsigned char version[] = {1, 0, 0};
  appendBase64(out, version, sizeof version);
  out += "</data>\n</dict>\n</plist>\n";
}

}  // namespace tessary::sampler
