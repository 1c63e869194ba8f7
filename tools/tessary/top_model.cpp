/*
 * Turns each sample into the frame the screen draws. take computes rates against the counters kept
 * from the sample before, attaches what facts_ told about each process instance, bounds the CPU
 * figures and records the histories; then it fills the header and lets recordHost add the
 * machine's values. Between samples commandOf and detailOf answer from that frame and read procfs
 * only for the process asked about. Entries are keyed by pid and start time together, so a reused
 * pid does not inherit its predecessor's facts.
 */
#include "top_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "client/rates.h"
#include "protocol/visible_name.h"

namespace tessary::cli {
namespace {

constexpr double nanosecondsPerSecond = 1e9;
// A process whose parent is not listed is asked again for its parent at most this often:
// it was reparented once its parent ended, or its parent is not visible to this user.
constexpr double parentRecheckSeconds = 5;

double nan() { return std::numeric_limits<double>::quiet_NaN(); }

// NaN marks a missing value in the histories, which keeps it apart from a true 0.
double orNan(const std::optional<double>& value) { return value ? *value : nan(); }

std::string clockOf(double wallSeconds) {
  const auto time = static_cast<std::time_t>(wallSeconds);
  std::tm local{};
  localtime_r(&time, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace

// The lower of the known bounds applies: 250 % with 2 threads on 8 CPUs gives min(200, 800) = 200.
// With both counts 0 the bound stays infinite and percent comes back unchanged.
double boundedCpu(double percent, std::uint32_t threads, std::size_t cpus) {
  double bound = std::numeric_limits<double>::infinity();
  if (threads > 0) bound = std::min(bound, 100.0 * threads);
  if (cpus > 0) bound = std::min(bound, 100.0 * static_cast<double>(cpus));
  return std::min(percent, bound);
}

std::string visibleCommandLine(const std::string& raw, const std::string& name) {
  // The NULs at the end go first, or they would turn into trailing blanks; a line of nothing but
  // NULs then counts as empty. The name is put in brackets as given, so it must already be in its
  // visible form.
  std::string joined = raw;
  while (!joined.empty() && joined.back() == '\0') joined.pop_back();
  if (joined.empty()) return "[" + name + "]";
  std::replace(joined.begin(), joined.end(), '\0', ' ');
  return protocol::visibleName(joined);
}

void TopModel::readStat(std::int32_t pid, std::uint64_t start, Known& known, double now) {
  std::optional<ProcessFacts::Stat> stat = facts_.stat(pid);
  // Only the instance the counters listed: a pid taken by a new process says nothing of it.
  if (stat && stat->start != start) stat.reset();
  // A failed read or a reused pid keeps the old stat, and threadsBefore then equals its count.
  // statRead moves on even then, so the check for an unlisted parent is not retried at each
  // refresh.
  known.threadsBefore = known.stat ? known.stat->threads : 0;
  if (stat) known.stat = stat;
  known.statRead = now;
}

TopModel::Known& TopModel::knownOf(const client::ProcessRate& rate, double now) {
  // Owner and stat are read when an instance first appears. The reference stays good while further
  // entries are added, since unordered_map does not move its elements.
  auto [at, added] = known_.try_emplace(ProcessKey{rate.id, rate.start});
  Known& known = at->second;
  if (added) {
    known.owner = facts_.owner(rate.id);
    readStat(rate.id, rate.start, known, now);
  }
  known.seen = generation_;
  if (added || known.rawName != rate.name) {
    known.rawName = rate.name;
    known.visibleName = protocol::visibleName(rate.name);
  }
  return known;
}

void TopModel::take(const Sample& sample) {
  ++generation_;
  const protocol::CounterSnapshot& counters = sample.counters;
  const double now = static_cast<double>(counters.time) / nanosecondsPerSecond;
  const std::size_t cpus = sample.host.cpus ? sample.host.cpus->cpus.size() : 0;

  // Rates need an interval of positive length: the first sample, or one whose time has not
  // advanced, only yields an empty frame marked as measuring.
  const bool later = previous_ && counters.time > previous_->time;
  frame_.measuring = !later;
  frame_.rows.clear();
  if (later) {
    const double seconds = static_cast<double>(counters.time - previous_->time) / nanosecondsPerSecond;
    const std::vector<client::ProcessRate> rates = client::rates(*previous_, counters);
    // Pointers into known_, in the order of rates; names points at the strings inside. Nothing may
    // be erased from known_ until the rows are done.
    std::vector<Known*> knowns;
    std::vector<const std::string*> names;
    knowns.reserve(rates.size());
    names.reserve(rates.size());
    for (const client::ProcessRate& rate : rates) {
      knowns.push_back(&knownOf(rate, now));
      names.push_back(&knowns.back()->visibleName);
    }
    // Owners are left blank here and filled in below from known_. The loop pairs rows[i] with
    // knowns[i], so the rows must keep the order of rates; sorting has to come later.
    frame_.rows = joinRows(
        rates, sample.energy, [](std::int32_t) { return Owner{}; }, &names);

    // The pids listed, sorted, for the parents' check.
    std::vector<std::int32_t> listed;
    listed.reserve(rates.size());
    for (const client::ProcessRate& rate : rates) listed.push_back(rate.id);
    std::sort(listed.begin(), listed.end());

    std::vector<ProcessHistories::Reading> readings;
    readings.reserve(frame_.rows.size());
    for (std::size_t i = 0; i < frame_.rows.size(); ++i) {
      TopRow& row = frame_.rows[i];
      Known& known = *knowns[i];
      row.uid = known.owner.uid;
      row.user = known.owner.name;
      const bool orphaned = known.stat && known.stat->parentPid > 0 &&
                            !std::binary_search(listed.begin(), listed.end(), known.stat->parentPid);
      // Up to 100 % a count of one thread or more cannot lower the figure, so a high figure is
      // what calls for a fresh thread count.
      const bool busy = row.cpuPercent && *row.cpuPercent > 100.0;
      if (busy || (orphaned && now - known.statRead >= parentRecheckSeconds)) readStat(row.pid, row.start, known, now);
      if (known.stat) {
        row.parentPid = known.stat->parentPid;
        row.threads = known.stat->threads;
      }
      if (row.cpuPercent) {
        // Counters tick at 100 Hz and are read at slightly different moments than the
        // snapshot's time: a busy thread can come out at 101 %. The threads of the interval
        // are those of the latest read and the one before.
        const std::uint32_t threads = known.stat ? std::max(known.stat->threads, known.threadsBefore) : 0;
        // With 3 threads at the read before and 1 now, 250 % stands on 4 CPUs, as the bound is
        // 300; the latest count alone would cut it to 100.
        row.cpuPercent = boundedCpu(*row.cpuPercent, threads, cpus);
      }
      ProcessHistories::Reading reading;
      reading.key = {row.pid, row.start};
      reading.values = {orNan(row.cpuPercent), orNan(row.energyImpact),
                        row.footprint ? static_cast<double>(*row.footprint) : nan(), orNan(row.diskBytesPerSecond),
                        orNan(row.gpuMillisecondsPerSecond)};
      readings.push_back(reading);
    }
    histories_.record(now, seconds, readings);
  }
  // Drops the instances that this sample did not list. Without an interval none was looked up, so
  // the map empties and the facts are read anew at the next sample.
  std::erase_if(known_, [this](const auto& entry) { return entry.second.seen != generation_; });
  previous_ = counters;
  frame_.histories = &histories_;
  uptimeAtSample_ = sample.host.uptimeSeconds.value_or(now);
  wallAtSample_ = sample.wallSeconds;

  HeaderData& header = frame_.header;
  header.clock = sample.clock;
  header.host = sample.host;
  header.processes = frame_.rows.size();
  header.history = &hostHistory_;
  header.celsius.reset();
  header.temperatureFailed = !sample.hardware;
  if (!sample.hardware) {
    header.temperatureNote = sample.hardwareProblem;
  } else if (const auto& temperature = sample.hardware->temperature()) {
    header.celsius = temperature->celsius();
    header.temperatureNote = temperature->proximity() ? "proximity" : "die";
  } else {
    header.temperatureNote = "not available";
  }
  header.energy.reset();
  header.energyFailed = !sample.energy;
  if (!sample.energy) {
    header.energyNote = sample.energyProblem;
  } else if (!sample.energy->processes) {
    header.energyNote = "no report yet";
  } else {
    double total = 0;
    for (const protocol::ProcessReading& reading : *sample.energy->processes) total += reading.energyImpact.value_or(0);
    header.energy = total;
    char window[32];
    std::snprintf(window, sizeof window, "%.0f s", sample.energy->seconds.value_or(0));
    header.energyNote = window;
  }
  // Must follow the header's temperature and energy, since recordHost takes those two from the
  // header.
  recordHost(sample);
}

void TopModel::recordHost(const Sample& sample) {
  HeaderData& header = frame_.header;
  header.cpu.reset();
  if (previousHost_ && previousHost_->cpus && sample.host.cpus) {
    header.cpu = cpuUseBetween(*previousHost_->cpus, *sample.host.cpus);
  }
  if (header.cpu) {
    hostHistory_.cpu.push(header.cpu->all ? header.cpu->all->busy() : nan());
    for (const auto& [number, share] : header.cpu->cpus) {
      hostHistory_.cpus.try_emplace(number).first->second.push(share.busy());
    }
  }
  // The totals are divisors, so 0 is ruled out first; a machine without swap gets NaN in its swap
  // series.
  if (const auto& memory = sample.host.memory; memory && memory->total > 0) {
    hostHistory_.memory.push(static_cast<double>(memory->used()) / static_cast<double>(memory->total));
    hostHistory_.swap.push(memory->swapTotal > 0
                               ? static_cast<double>(memory->swapUsed()) / static_cast<double>(memory->swapTotal)
                               : nan());
  }
  if (sample.host.load) hostHistory_.load.push(sample.host.load->one);
  hostHistory_.temperature.push(header.celsius.value_or(nan()));
  hostHistory_.energy.push(header.energy.value_or(nan()));
  previousHost_ = sample.host;
}

std::string TopModel::commandOf(const TopRow& row) {
  const auto found = known_.find({row.pid, row.start});
  if (found == known_.end()) return "";
  Known& known = found->second;
  if (!known.command) {
    const std::optional<std::string> raw = facts_.commandLine(row.pid);
    // Read again only if the pid still is the same process.
    const std::optional<ProcessFacts::Stat> stat = raw ? facts_.stat(row.pid) : std::nullopt;
    // The stat is read after the arguments: if the start time still matches, the pid did not
    // change hands in between. A failure is kept as an empty string, so it is not tried again for
    // this instance.
    known.command = raw && stat && stat->start == row.start ? visibleCommandLine(*raw, row.name) : std::string();
  }
  return *known.command;
}

DetailData TopModel::detailOf(const ProcessKey& key) {
  DetailData detail;
  detail.key = key;
  detail.slotSeconds = histories_.slotSeconds();
  const auto row = std::find_if(frame_.rows.begin(), frame_.rows.end(), [&](const TopRow& candidate) {
    return candidate.pid == key.pid && candidate.start == key.start;
  });
  if (row == frame_.rows.end()) return detail;
  detail.row = *row;
  detail.row->commandLine = commandOf(*row);
  // The state changes from one moment to the next: read it for the process on show.
  if (const std::optional<ProcessFacts::Stat> stat = facts_.stat(key.pid); stat && stat->start == key.start) {
    detail.state = stateText(stat->state);
    detail.row->parentPid = stat->parentPid;
    detail.row->threads = stat->threads;
  }
  if (detail.row->parentPid) {
    const auto parent = std::find_if(frame_.rows.begin(), frame_.rows.end(),
                                     [&](const TopRow& candidate) { return candidate.pid == *detail.row->parentPid; });
    if (parent != frame_.rows.end()) detail.parentName = parent->name;
  }
  // Start times count from boot, so a process started at 4,940 s with an uptime of 5,000 s is 60 s
  // old, and the wall clock less 60 s is when it began. A negative age, or no wall time, leaves
  // the start unset.
  const double age = uptimeAtSample_ - static_cast<double>(key.start) / nanosecondsPerSecond;
  if (wallAtSample_ > 0 && age >= 0) detail.started = clockOf(wallAtSample_ - age) + ", " + ageText(age) + " ago";
  for (std::size_t m = 0; m < measureCount; ++m) detail.history[m] = histories_.of(key, static_cast<Measure>(m));
  return detail;
}

}  // namespace tessary::cli
