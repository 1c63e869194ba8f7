#include "platform/linux/procfs_parse.h"

#include <charconv>

namespace tessary::platform::linux_os {
namespace {

bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::string_view nextToken(std::string_view& rest) {
  const std::size_t begin = rest.find_first_not_of(" \t\n");
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  const std::size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

// The value of the line "key<whitespace>value..." where `key` includes its ":".
std::optional<std::string_view> lineValue(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, key.size()) == key) return line.substr(key.size());
    at = end + 1;
  }
  return std::nullopt;
}

std::uint64_t kilobytesLine(std::string_view text, std::string_view key) {
  std::optional<std::string_view> value = lineValue(text, key);
  if (!value) return 0;
  std::uint64_t kilobytes = 0;
  if (!parseNumber(nextToken(*value), kilobytes) || kilobytes > (~0ULL >> 10)) return 0;
  return kilobytes << 10;
}

// Figures the kernel could never report still must not wrap around to small ones.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > ~0ULL - b ? ~0ULL : a + b; }

}  // namespace

std::optional<StatFields> parseStat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields fields;
  fields.comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: field 3 (state) onwards; utime is 14, stime 15, starttime 22, startstack 28.
  std::string_view rest = text.substr(close + 1);
  for (int field = 3; field <= 28; ++field) {
    const std::string_view token = nextToken(rest);
    if (token.empty()) {
      if (field <= 22) return std::nullopt;
      break;
    }
    std::uint64_t* target = field == 14 ? &fields.userTicks : field == 15 ? &fields.systemTicks
                          : field == 22 ? &fields.startTicks : field == 28 ? &fields.startStack : nullptr;
    if (target != nullptr && !parseNumber(token, *target)) return std::nullopt;
  }
  return fields;
}

std::uint64_t programMark(const StatFields& stat) {
  // FNV-1a over the name, then the stack address mixed in.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : stat.comm) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return (hash ^ stat.startStack) * 0x100000001b3ULL;
}

std::string cutOnCharacterBoundary(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(name[at]); };
  std::size_t cut = maxBytes;
  // The first byte left out continues a sequence: find its lead byte (at most three back)
  // and leave the whole sequence out when it reaches past the limit.
  if ((byteAt(cut) & 0xC0) == 0x80) {
    for (std::size_t lead = cut; lead > 0 && cut - lead < 3;) {
      --lead;
      if ((byteAt(lead) & 0xC0) == 0x80) continue;
      const std::size_t length = byteAt(lead) >= 0xF0 ? 4 : byteAt(lead) >= 0xE0 ? 3 : byteAt(lead) >= 0xC0 ? 2 : 1;
      if (lead + length > cut) cut = lead;
      break;
    }
  }
  return std::string(name.substr(0, cut));
}

StatusFields parseStatus(std::string_view text) {
  StatusFields fields;
  if (std::optional<std::string_view> uids = lineValue(text, "Uid:")) {
    (void)nextToken(*uids);  // real
    std::uint64_t effective = 0;
    if (parseNumber(nextToken(*uids), effective) && effective <= 0xFFFF'FFFFULL) {
      fields.effectiveUid = static_cast<std::uint32_t>(effective);
    }
  }
  fields.footprintBytes = saturatingAdd(kilobytesLine(text, "RssAnon:"), kilobytesLine(text, "VmSwap:"));
  return fields;
}

std::optional<std::uint64_t> parseStatmPrivateBytes(std::string_view text, std::uint64_t pageBytes) {
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!parseNumber(nextToken(text), size) || !parseNumber(nextToken(text), resident) ||
      !parseNumber(nextToken(text), shared)) {
    return std::nullopt;
  }
  if (resident <= shared) return 0;
  const std::uint64_t pages = resident - shared;
  return pageBytes != 0 && pages > ~0ULL / pageBytes ? ~0ULL : pages * pageBytes;
}

bool parseSwapConfigured(std::string_view text) { return kilobytesLine(text, "SwapTotal:") > 0; }

std::optional<IoFields> parseIo(std::string_view text) {
  std::optional<std::string_view> read = lineValue(text, "read_bytes:");
  std::optional<std::string_view> write = lineValue(text, "write_bytes:");
  IoFields fields;
  if (!read || !write || !parseNumber(nextToken(*read), fields.readBytes) ||
      !parseNumber(nextToken(*write), fields.writeBytes)) {
    return std::nullopt;
  }
  return fields;
}

std::string fullNameExtendingComm(std::string_view cmdline, std::string_view comm) {
  if (comm.size() != kernelCommBytes) return {};
  std::string_view first = cmdline.substr(0, std::min(cmdline.find('\0'), cmdline.size()));
  while (first.size() > 1 && first.back() == '/') first.remove_suffix(1);
  const std::size_t slash = first.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  if (base.size() <= comm.size() || base.substr(0, comm.size()) != comm) return {};
  return std::string(base);
}

}  // namespace tessary::platform::linux_os
