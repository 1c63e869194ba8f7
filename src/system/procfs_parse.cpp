/*
 * Parses the per-process procfs texts into typed fields, and derives from them a mark of the
 * running program, a display name and a process's GPU time. The parsers keep no state and work on
 * views of the caller's text; parseComm and firstArgument return such views, so the text must
 * outlive their results. Sums and products saturate instead of wrapping. ProcessGpuTime alone
 * carries state from call to call: it is fed the results of parseDrmFdinfo one by one.
 */
#include "system/procfs_parse.h"

#include <algorithm>

#include "system/procfs_text.h"

namespace tessary::system {

// The name may hold spaces and parentheses, so it is cut out first and only the rest is split into
// tokens. "7 (a) b) S 1 ..." gives the name "a) b", and field 3 is then "S".
std::optional<StatFields> parseStat(std::string_view text) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields fields;
  fields.comm = std::string(text.substr(open + 1, close - open - 1));
  // After the name: field 3 (state) onwards; ppid is 4, utime 14, stime 15, num_threads 20,
  // starttime 22, startstack 28.
  std::string_view rest = text.substr(close + 1);
  for (int field = 3; field <= 28; ++field) {
    const std::string_view token = nextToken(rest);
    if (token.empty()) {
      // Field 22, the start time, is the last one required. A text that ends between 23 and 28 is
      // still accepted and leaves `startStack` at 0.
      if (field <= 22) return std::nullopt;
      break;
    }
    if (field == 3) {
      if (token.size() != 1) return std::nullopt;
      fields.state = token[0];
      continue;
    }
    if (field == 4) {
      const std::optional<std::int32_t> parent = wholeNumber<std::int32_t>(token);
      if (!parent || *parent < 0) return std::nullopt;
      fields.parentPid = *parent;
      continue;
    }
    std::uint64_t* target = field == 14   ? &fields.userTicks
                            : field == 15 ? &fields.systemTicks
                            : field == 20 ? &fields.threads
                            : field == 22 ? &fields.startTicks
                            : field == 28 ? &fields.startStack
                                          : nullptr;
    // Fields without a target are skipped before the number check, because some of them may be
    // negative, such as the terminal's process group of -1.
    if (target == nullptr) continue;
    const std::optional<std::uint64_t> value = wholeNumber<std::uint64_t>(token);
    if (!value) return std::nullopt;
    *target = *value;
  }
  return fields;
}

// Meant for comparing two samples of one process: equal marks mean the same program in all
// likelihood, not for certain, since it is a 64-bit hash. Where `startStack` is 0 only the name
// can change it.
std::uint64_t programMark(const StatFields& stat) {
  // FNV-1a over the name, then the stack address mixed in.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : stat.comm) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return (hash ^ stat.startStack) * 0x100000001b3ULL;
}

StatusFields parseStatus(std::string_view text) {
  StatusFields fields;
  // A missing line becomes an empty text, which yields no figures, so that field stays absent
  // without disturbing the others.
  const auto line = [&](std::string_view key) { return keyedValue(text, key).value_or(std::string_view()); };
  fields.uids = figures<std::uint32_t, 4>(line("Uid:"));
  fields.gids = figures<std::uint32_t, 4>(line("Gid:"));
  if (const auto parent = figures<std::int32_t, 1>(line("PPid:"))) fields.parentPid = (*parent)[0];
  if (const auto tracer = figures<std::int64_t, 1>(line("TracerPid:"))) fields.tracerPid = (*tracer)[0];
  if (std::optional<std::string_view> kthread = keyedValue(text, "Kthread:")) {
    // The two calls run left to right on the same view: the first takes the token, the second
    // checks that nothing follows. "1" is true, while "0" and "1 2" are both false.
    fields.kernelThread = nextToken(*kthread) == "1" && nextToken(*kthread).empty();
  }
  fields.footprintBytes = saturatingAdd(kilobytesOf(text, "RssAnon:"), kilobytesOf(text, "VmSwap:"));
  return fields;
}

bool isKernelThread(const StatusFields& status, std::int32_t pid) {
  constexpr std::int32_t kthreadd = 2;
  if (status.kernelThread) return *status.kernelThread;
  // An absent parent compares unequal to 2, so a status without "PPid:" counts as a user process
  // unless the pid itself is 2.
  return pid == kthreadd || status.parentPid == kthreadd;
}

std::uint64_t StatmFields::privateBytes(std::uint64_t pageBytes) const {
  // The counters may be read with shared above resident; that gives 0 instead of a huge unsigned
  // difference. With 500 resident, 200 shared and pages of 4096 bytes the result is 1228800.
  return residentPages <= sharedPages ? 0 : saturatingMultiply(residentPages - sharedPages, pageBytes);
}

std::optional<StatmFields> parseStatm(std::string_view text) {
  StatmFields fields;
  for (std::uint64_t* target : {&fields.sizePages, &fields.residentPages, &fields.sharedPages}) {
    const std::optional<std::uint64_t> value = wholeNumber<std::uint64_t>(nextToken(text));
    if (!value) return std::nullopt;
    *target = *value;
  }
  return fields;
}

std::optional<IoFields> parseIo(std::string_view text) {
  std::optional<std::string_view> read = keyedValue(text, "read_bytes:");
  std::optional<std::string_view> write = keyedValue(text, "write_bytes:");
  // Both lines are needed: a lone figure would otherwise pass for a process that had never done
  // the other kind of transfer.
  if (!read || !write) return std::nullopt;
  const std::optional<std::uint64_t> readBytes = wholeNumber<std::uint64_t>(nextToken(*read));
  const std::optional<std::uint64_t> writeBytes = wholeNumber<std::uint64_t>(nextToken(*write));
  if (!readBytes || !writeBytes) return std::nullopt;
  return IoFields{*readBytes, *writeBytes};
}

std::optional<SchedstatFields> parseSchedstat(std::string_view text) {
  const auto numbers = figures<std::uint64_t, 3>(text);
  if (!numbers) return std::nullopt;
  return SchedstatFields{(*numbers)[0], (*numbers)[1], (*numbers)[2]};
}

bool parseSwapConfigured(std::string_view text) { return kilobytesOf(text, "SwapTotal:") > 0; }

std::string_view parseComm(std::string_view text) {
  // Takes off one newline at most, so a newline that belongs to the name itself stays.
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// The view points into `cmdline.bytes`. A NUL proves the first argument complete even when the
// read was cut later on; without one, only `whole` can tell a complete text from a cut one.
std::optional<std::string_view> firstArgument(const CommandLine& cmdline) {
  const std::string_view bytes = cmdline.bytes;
  const std::size_t end = bytes.find('\0');
  if (end != std::string_view::npos) return bytes.substr(0, end);
  if (!cmdline.whole) return std::nullopt;
  return bytes;
}

std::string fullNameExtendingComm(std::string_view firstArgument, std::string_view comm) {
  // A name shorter than 15 bytes was not cut, and a longer one comes from a kernel thread, so
  // neither has anything to extend.
  if (comm.size() != kernelCommBytes) return {};
  std::string_view first = firstArgument;
  while (first.size() > 1 && first.back() == '/') first.remove_suffix(1);
  const std::size_t slash = first.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? first : first.substr(slash + 1);
  // The base name must begin with the cut name and be longer. "/usr/lib/systemd/systemd-journald"
  // extends "systemd-journal" to "systemd-journald"; a process that renamed itself to something
  // unrelated gets an empty result.
  if (base.size() <= comm.size() || !base.starts_with(comm)) return {};
  return std::string(base);
}

std::string cutOnCharacterBoundary(std::string_view name, std::size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  // Plain char may be signed, and the comparisons with 0xC0 and above need the byte's unsigned
  // value.
  const auto byteAt = [&](std::size_t at) { return static_cast<unsigned char>(name[at]); };
  std::size_t cut = maxBytes;
  // The first byte left out continues a sequence: find its lead byte (at most three back)
  // and leave the whole sequence out when it reaches past the limit.
  if ((byteAt(cut) & 0xC0) == 0x80) {
    for (std::size_t lead = cut; lead > 0 && cut - lead < 3;) {
      --lead;
      if ((byteAt(lead) & 0xC0) == 0x80) continue;
      const std::size_t length = byteAt(lead) >= 0xF0 ? 4 : byteAt(lead) >= 0xE0 ? 3 : byteAt(lead) >= 0xC0 ? 2 : 1;
      // "abcé" is five bytes; with a limit of 4 the lead byte is at 3 and its sequence ends at 5,
      // so the cut moves back to 3 and leaves "abc". A sequence that ends by the limit means the
      // next byte is a stray one, and the cut stays.
      if (lead + length > cut) cut = lead;
      break;
    }
  }
  return std::string(name.substr(0, cut));
}

namespace {

// The figure of an fdinfo line: a number, then nothing or a unit of nanoseconds.
std::optional<std::uint64_t> figureOf(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  text.remove_prefix(begin);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return std::nullopt;
  // What follows the digits must be blank or hold "ns": "250 ns" gives 250, "250 MHz" nothing.
  const std::string_view unit = text.substr(static_cast<std::size_t>(end - text.data()));
  if (unit.find_first_not_of(" \t") != std::string_view::npos && unit.find("ns") == std::string_view::npos) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<DrmClientUsage> parseDrmFdinfo(std::string_view text) {
  constexpr std::string_view clientKey = "drm-client-id:";
  constexpr std::string_view engineKey = "drm-engine-";
  std::optional<std::uint64_t> clientId;
  std::uint64_t engines = 0;
  // The lines may come in any order, so engine times are summed at once and the client id is
  // checked only after the walk.
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with(clientKey)) {
      clientId = figureOf(line.substr(clientKey.size()));
      return;
    }
    // "drm-engine-capacity-<name>:" is a count of engines, not a time.
    if (!line.starts_with(engineKey) || line.substr(engineKey.size()).starts_with("capacity-")) return;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    // An engine line whose figure cannot be read is left out of the sum and does not spoil the
    // others.
    if (const std::optional<std::uint64_t> value = figureOf(line.substr(colon + 1))) {
      engines = saturatingAdd(engines, *value);
    }
  });
  if (!clientId) return std::nullopt;
  return DrmClientUsage{*clientId, engines};
}

void ProcessGpuTime::add(const DrmClientUsage& client) {
  // insert reports whether the id was new. The first usage given for a client is the one that
  // counts; later ones are ignored even if their time is higher, so use a fresh object for each
  // sampling pass.
  if (seen_.insert(client.clientId).second) total_ = saturatingAdd(total_, client.engineNanoseconds);
}

}  // namespace tessary::system
