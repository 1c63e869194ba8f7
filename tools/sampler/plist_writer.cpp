/*
 * Builds the XML text of one sample by appending to a string the caller owns, so the caller can
 * clear and reuse its buffer. Numbers, dates and keys go through small helpers, while task names,
 * which may be arbitrary bytes, pass through a UTF-8 check and XML escaping. The check decides how
 * many bytes form the next character, and the escaping loop copies, escapes or replaces them
 * accordingly.
 */
#include "plist_writer.h"

#include <time.h>

#include <charconv>

namespace tessary::sampler {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
std::size_t sequenceLength(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  // Needs at least one byte; the loop in appendXmlText guarantees that.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t low = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; likewise the
  // range below stops at F4, as higher leads would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, low = 0x80, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, low = 0x800, code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, low = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  // A character cut off at the end of the text counts as ill-formed, and this test also keeps the
  // loop below within the view.
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // `low` is the smallest code that needs this length, which rejects overlong forms: E0 80 80
  // decodes to 0, below 0x800. Surrogates, D800 to DFFF, are not characters in UTF-8 either.
  if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code == 0xFFFE || code == 0xFFFF) return 0;  // not XML characters
  return length;
}

// Six significant digits: finer than any of the figures is measured.
void appendNumber(std::string& out, double value) {
  char buffer[32];
  // std::to_chars ignores the locale, so the decimal separator stays a point. Large values switch
  // to an exponent: 1234567 becomes 1.23457e+06.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  if (error == std::errc()) out.append(buffer, end);
}

void appendInteger(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error == std::errc()) out.append(buffer, end);
}

// ISO 8601 in UTC, the form of a property-list date.
void appendDate(std::string& out, std::int64_t unixSeconds) {
  const time_t seconds = static_cast<time_t>(unixSeconds);
  tm utc{};
  char text[32];
  // A time that cannot be converted is written as the epoch, which keeps the date element
  // well-formed.
  if (gmtime_r(&seconds, &utc) == nullptr || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    out += "1970-01-01T00:00:00Z";
    return;
  }
  out += text;
}

// The key is written without escaping, so it must hold no markup characters; the callers here pass
// literals.
void appendReal(std::string& out, std::string_view key, double value) {
  out += "<key>";
  out += key;
  out += "</key><real>";
  appendNumber(out, value);
  out += "</real>";
}

}  // namespace

void appendXmlText(std::string& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const char c = bytes.front();
    const std::size_t length = sequenceLength(bytes);
    if (length == 0) {
      out += replacement;
      // Only one byte is dropped, so a valid character right after a bad byte is still found. A
      // name ending in the cut sequence E2 82 gets two replacement characters, one for each byte.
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

void appendSampleDocument(std::string& out, const SampleHeader& header, const IntervalEnergy& energy) {
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  out += "<key>timestamp</key><date>";
  appendDate(out, header.takenAtUnixSeconds);
  out += "</date>\n<key>elapsed_ns</key><integer>";
  appendInteger(out, static_cast<std::int64_t>(header.elapsedNs));
  out += "</integer>\n<key>energy_source</key><string>";
  out += sourceName(energy.source);
  out += "</string>\n";
  // An absent measurement leaves its key out altogether, so a reader can tell it from a measured
  // 0.
  if (energy.packageJoules) {
    appendReal(out, "package_joules", *energy.packageJoules);
    out += "\n";
  }
  if (energy.idleWatts) {
    appendReal(out, "idle_watts", *energy.idleWatts);
    out += "\n";
  }
  out += "<key>tasks</key>\n<array>\n";
  for (const TaskEnergy& task : energy.tasks) {
    out += "<dict><key>pid</key><integer>";
    appendInteger(out, task.pid);
    out += "</integer><key>name</key><string>";
    appendXmlText(out, task.name);
    out += "</string>";
    appendReal(out, "energy_impact_per_s", task.milliwatts);
    appendReal(out, "cputime_ms_per_s", task.cpuMillisecondsPerSecond);
    appendReal(out, "wakeups_per_s", task.wakeupsPerSecond);
    out += "</dict>\n";
  }
  out += "</array>\n</dict>\n</plist>\n";
}

}  // namespace tessary::sampler
