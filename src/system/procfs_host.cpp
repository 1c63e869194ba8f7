/*
 * Turns the machine-wide procfs texts into typed figures and derives totals from them. A read
 * takes the text through the ProcfsRoot and hands it to the matching parser; a failed read keeps
 * its own error, while a text the parser refuses becomes `malformed`. The parsers hold no state,
 * so they can be run on any text without a procfs.
 */
#include "system/procfs_host.h"

#include <algorithm>
#include <cmath>

#include "system/procfs_read.h"
#include "system/procfs_text.h"

namespace tessary::system {
namespace {

// The figures of a "cpu" line after its name: at least four, at most ten.
std::optional<CpuTimes> cpuFigures(std::string_view rest) {
  CpuTimes times;
  std::uint64_t* const targets[] = {&times.user, &times.nice,    &times.system, &times.idle,  &times.iowait,
                                    &times.irq,  &times.softirq, &times.steal,  &times.guest, &times.guestNice};
  // Counts the figures found, since a line that ends early is accepted from four on; a token that
  // is no number refuses the whole line instead.
  std::size_t read = 0;
  for (std::uint64_t* target : targets) {
    const std::string_view token = nextToken(rest);
    if (token.empty()) break;
    const std::optional<std::uint64_t> value = wholeNumber<std::uint64_t>(token);
    if (!value) return std::nullopt;
    *target = *value;
    ++read;
  }
  if (read < 4) return std::nullopt;
  return times;
}

std::optional<double> decimal(std::string_view token) {
  const std::optional<double> value = wholeNumber<double>(token);
  // A load or an uptime is finite and not negative, so infinities, not-a-number and negative
  // values are refused here.
  if (!value || !std::isfinite(*value) || *value < 0) return std::nullopt;
  return value;
}

// `T` is named by the caller because it cannot be deduced from `parse`. The text lives only until
// the return, so a parsed type must own what it holds and keep no view into it.
template <class T, class Parse>
Result<T, ReadError> readParsed(const ProcfsRoot& root, const char* name, Parse parse) {
  Result<std::string, ReadError> text = root.read(name);
  if (!text) return text.error();
  std::optional<T> parsed = parse(text.value());
  if (!parsed) return ReadError::malformed;
  return std::move(*parsed);
}

}  // namespace

// Sums the eight separate times, then takes the guest times off once, as user and nice already
// hold them. With user 100, guest 30 and idle 50 the total is 120. Should the guests exceed the
// sum, the result is 0 rather than a wrapped number.
std::uint64_t CpuTimes::total() const {
  const std::uint64_t guests = saturatingAdd(guest, guestNice);
  std::uint64_t sum = 0;
  for (std::uint64_t part : {user, nice, system, idle, iowait, irq, softirq, steal}) sum = saturatingAdd(sum, part);
  return sum > guests ? sum - guests : 0;
}

std::optional<CpuStat> parseCpuStat(std::string_view text) {
  CpuStat stat;
  bool sawAll = false;
  bool bad = false;
  forEachLine(text, [&](std::string_view line) {
    // The callback cannot stop the walk over the lines, so after a bad line the flag makes it pass
    // over the rest.
    if (bad || !line.starts_with("cpu")) return;
    std::string_view rest = line;
    const std::string_view name = nextToken(rest);
    const std::optional<CpuTimes> times = cpuFigures(rest);
    if (!times) {
      bad = true;
      return;
    }
    if (name == "cpu") {
      stat.all = *times;
      sawAll = true;
      return;
    }
    // What follows the three letters is the number: "cpu12" gives 12, and "cpufoo" refuses the
    // whole text.
    const std::optional<std::uint32_t> number = wholeNumber<std::uint32_t>(name.substr(3));
    if (!number) {
      bad = true;
      return;
    }
    stat.cpus.push_back({*number, *times});
  });
  if (bad || !sawAll) return std::nullopt;
  return stat;
}

std::uint64_t MemoryInfo::used() const {
  if (available) return total > *available ? total - *available : 0;
  // Shared memory sits in the cached figure but cannot simply be dropped, so it is taken off
  // before the cache counts as available.
  const std::uint64_t pageCache = cached > shared ? cached - shared : 0;
  const std::uint64_t free = saturatingAdd(saturatingAdd(this->free, buffers), pageCache);
  return total > free ? total - free : 0;
}

std::uint64_t MemoryInfo::cache() const {
  const std::uint64_t held = total > free ? total - free : 0;
  const std::uint64_t caches = saturatingAdd(saturatingAdd(buffers, cached), reclaimable);
  // Capped so that used and cache together never exceed total less free. With total 1000, free 200
  // and available 500, used is 500 and 800 are held; caches of 450 are therefore shown as 300.
  const std::uint64_t room = held > used() ? held - used() : 0;
  return std::min(caches, room);
}

std::optional<MemoryInfo> parseMeminfo(std::string_view text) {
  // kilobytesOf gives a plain number, so whether the line exists has to be asked separately, here
  // and for "MemAvailable:".
  if (!keyedValue(text, "MemTotal:")) return std::nullopt;
  MemoryInfo info;
  info.total = kilobytesOf(text, "MemTotal:");
  info.free = kilobytesOf(text, "MemFree:");
  if (keyedValue(text, "MemAvailable:")) info.available = kilobytesOf(text, "MemAvailable:");
  info.buffers = kilobytesOf(text, "Buffers:");
  info.cached = kilobytesOf(text, "Cached:");
  info.reclaimable = kilobytesOf(text, "SReclaimable:");
  info.shared = kilobytesOf(text, "Shmem:");
  info.swapTotal = kilobytesOf(text, "SwapTotal:");
  info.swapFree = kilobytesOf(text, "SwapFree:");
  return info;
}

std::optional<LoadAverage> parseLoadavg(std::string_view text) {
  LoadAverage load;
  // Each nextToken call moves `text` past the token it returns, so the order of the targets is the
  // order of the figures in the file.
  for (double* target : {&load.one, &load.five, &load.fifteen}) {
    const std::optional<double> value = decimal(nextToken(text));
    if (!value) return std::nullopt;
    *target = *value;
  }
  const std::string_view tasks = nextToken(text);
  // "2/1234" splits into 2 runnable and 1234 tasks; without the slash, or with either side not a
  // number, nothing is returned.
  const std::size_t slash = tasks.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> runnable = wholeNumber<std::uint32_t>(tasks.substr(0, slash));
  const std::optional<std::uint32_t> all = wholeNumber<std::uint32_t>(tasks.substr(slash + 1));
  if (!runnable || !all) return std::nullopt;
  load.runnable = *runnable;
  load.tasks = *all;
  return load;
}

std::optional<double> parseUptime(std::string_view text) { return decimal(nextToken(text)); }

Result<CpuStat, ReadError> readCpuStat(const ProcfsRoot& root) {
  return readParsed<CpuStat>(root, "stat", parseCpuStat);
}
Result<MemoryInfo, ReadError> readMeminfo(const ProcfsRoot& root) {
  return readParsed<MemoryInfo>(root, "meminfo", parseMeminfo);
}
Result<LoadAverage, ReadError> readLoadavg(const ProcfsRoot& root) {
  return readParsed<LoadAverage>(root, "loadavg", parseLoadavg);
}
Result<double, ReadError> readUptime(const ProcfsRoot& root) { return readParsed<double>(root, "uptime", parseUptime); }

}  // namespace tessary::system
