/*
 * Turns two readings of ever-growing CPU time counters into shares of the time between them.
 * cpuUseBetween pairs the CPUs of both readings and has shareBetween work out each pair and the
 * total. Where no valid share can be formed, the result is empty rather than zero.
 */
#include "top_host.h"

#include <algorithm>

namespace tessary::cli {
namespace {

// after - before, or nothing when it went backwards.
std::optional<double> grown(std::uint64_t before, std::uint64_t after) {
  if (after < before) return std::nullopt;
  return static_cast<double>(after - before);
}

}  // namespace

std::optional<CpuShare> shareBetween(const system::CpuTimes& before, const system::CpuTimes& after) {
  const std::optional<double> total = grown(before.total(), after.total());
  // Two readings within the same tick have no time between them to divide by.
  if (!total || *total <= 0) return std::nullopt;
  // User and nice hold the guests' time too; the guests are the hypervisor's share here.
  const auto part = [](std::uint64_t a, std::uint64_t b) { return grown(a, b); };
  const std::optional<double> user = part(before.user, after.user), nice = part(before.nice, after.nice),
                              system = part(before.system + before.irq + before.softirq,
                                            after.system + after.irq + after.softirq),
                              steal = part(before.steal + before.guest + before.guestNice,
                                           after.steal + after.guest + after.guestNice),
                              guest = part(before.guest, after.guest),
                              guestNice = part(before.guestNice, after.guestNice),
                              wait = part(before.iowait, after.iowait);
  // One counter running backwards discards the whole share.
  if (!user || !nice || !system || !steal || !guest || !guestNice || !wait) return std::nullopt;
  CpuShare share;
  // Of 200 ticks, 60 user ticks with 20 of guest time give a user share of 0.2; the 20 count under
  // steal.
  share.user = std::max(0.0, *user - *guest) / *total;
  share.nice = std::max(0.0, *nice - *guestNice) / *total;
  share.system = *system / *total;
  share.steal = *steal / *total;
  share.wait = *wait / *total;
  // Ticks of the parts are counted at slightly different moments than the total's: never
  // more than the whole.
  const double busy = share.busy();
  if (busy > 1) {
    // iowait is not scaled along.
    for (double* part : {&share.user, &share.nice, &share.system, &share.steal}) *part /= busy;
  }
  return share;
}

CpuUse cpuUseBetween(const system::CpuStat& before, const system::CpuStat& after) {
  CpuUse use;
  use.all = shareBetween(before.all, after.all);
  use.online = after.cpus.size();
  for (const system::NumberedCpu& cpu : after.cpus) {
    // Matched by number, not by position, since CPUs can go offline between readings.
    const auto earlier = std::find_if(before.cpus.begin(), before.cpus.end(),
                                      [&](const system::NumberedCpu& old) { return old.number == cpu.number; });
    // A CPU that has just appeared has no interval yet, so `cpus` can be shorter than `online`.
    if (earlier == before.cpus.end()) continue;
    if (const std::optional<CpuShare> share = shareBetween(earlier->times, cpu.times)) {
      use.cpus.emplace_back(cpu.number, *share);
    }
  }
  return use;
}

}  // namespace tessary::cli
