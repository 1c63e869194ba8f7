#pragma once
// The live view's memory between refreshes: the previous counters (rates come from two
// snapshots), the history of every meter and process, what procfs said about each process
// instance (owner, parent, threads, command line: read once, or again only where needed), and
// the frame that the screen draws. A sample that the service failed to give changes none of
// it, so a daemon restart loses nothing but the refreshes it missed.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/counter_snapshot.h"
#include "protocol/energy_report.h"
#include "protocol/hardware_reading.h"
#include "top_screen.h"

namespace tessary::cli {

// What one refresh gathered from the service and the machine.
struct Sample {
  protocol::CounterSnapshot counters;
  std::optional<protocol::EnergyReport> energy;
  std::string energyProblem;  // why there is no report, when the call failed
  std::optional<protocol::HardwareReading> hardware;
  std::string hardwareProblem;
  HostReading host;
  std::string clock;       // "07:41:03"
  double wallSeconds = 0;  // the time of day, seconds since the epoch
};

// What the view reads about a process itself: the service's replies do not carry it.
class ProcessFacts {
 public:
  struct Stat {
    std::uint64_t start = 0;  // nanoseconds since boot, as the counters give it
    std::int32_t parentPid = 0;
    std::uint32_t threads = 0;
    char state = '?';
  };
  virtual ~ProcessFacts() = default;
  virtual std::optional<Stat> stat(std::int32_t pid) = 0;
  // The raw arguments, each ended by a NUL, as much as is read.
  virtual std::optional<std::string> commandLine(std::int32_t pid) = 0;
  virtual Owner owner(std::int32_t pid) = 0;
};

// The CPU a process can have used: a thread runs on one CPU at a time, so at most `threads`
// times 100, and never more than every CPU of the machine. Either bound is left out where it
// is 0 (unknown).
double boundedCpu(double percent, std::uint32_t threads, std::size_t cpus);

// The command line as people read it: arguments joined by blanks, every character that could
// steer a terminal written out; a kernel thread's (which has none) as "[name]".
std::string visibleCommandLine(const std::string& raw, const std::string& name);

class TopModel {
 public:
  explicit TopModel(ProcessFacts& facts) : facts_(facts) { frame_.measuring = true; }

  void take(const Sample& sample);
  void setService(ServiceState state) { frame_.header.service = std::move(state); }

  // Counts the samples taken: the rows change with it and only with it.
  std::uint64_t generation() const { return generation_; }
  Frame& frame() { return frame_; }
  const Frame& frame() const { return frame_; }
  const HostHistory& hostHistory() const { return hostHistory_; }

  // Read once per process instance, for the rows that are drawn.
  std::string commandOf(const TopRow& row);
  DetailData detailOf(const ProcessKey& key);

 private:
  struct Known {
    Owner owner;
    std::optional<ProcessFacts::Stat> stat;
    double statRead = 0;              // when, in seconds on the counters' time line
    std::uint32_t threadsBefore = 0;  // the thread count of the read before the latest
    std::optional<std::string> command;
    std::string rawName;      // the name as the counters gave it,
    std::string visibleName;  // and as it is shown: made again only when the name changes
    std::uint64_t seen = 0;
  };
  Known& knownOf(const client::ProcessRate& rate, double now);
  void readStat(std::int32_t pid, std::uint64_t start, Known& known, double now);
  void recordHost(const Sample& sample);

  ProcessFacts& facts_;
  std::optional<protocol::CounterSnapshot> previous_;
  std::optional<HostReading> previousHost_;
  std::unordered_map<ProcessKey, Known, ProcessKeyHash> known_;
  std::uint64_t generation_ = 0;
  ProcessHistories histories_;
  HostHistory hostHistory_;
  Frame frame_;
  double uptimeAtSample_ = 0;
  double wallAtSample_ = 0;
};

}  // namespace tessary::cli
