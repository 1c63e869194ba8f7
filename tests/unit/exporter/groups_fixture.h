/*
 * Feeds hand-written process rows through the real grouping code and reads the resulting groups
 * back. Each collect() call stands for one collection: it records the users, builds the snapshot
 * and the energy figures, and hands both to the groups, which call back into the fixture to learn
 * who owns a process.
 */
#pragma once
// Snapshots made by hand for the grouping tests: a process is a pid, a name, a user (kept in
// a table the fixture's user lookup reads) and its totals.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "exporter/process_groups.h"

namespace tessary::exporter::testing {

constexpr std::uint64_t second = 1'000'000'000;

struct ProcessRow {
  std::int32_t pid;
  std::string name;
  std::string user = "root";
  // An unset figure stands for one that could not be read, which is not the same as 0.
  std::optional<std::uint64_t> cpu;  // nanoseconds
  std::optional<std::uint64_t> disk = std::nullopt;
  std::optional<std::uint64_t> memory = std::nullopt;
  std::uint64_t start = 1;
  std::optional<std::string> executableName = std::nullopt;
};

class GroupsFixture {
 public:
  // The lookup captures this, so a fixture must stay where it was built; a copy would still read
  // the first one's tables.
  explicit GroupsFixture(GroupSettings settings = {})
      : groups(settings, [this](const ProcessCounters& process) {
          ++lookups;
          return InstanceIdentity{users.at(process.id), kernelThreads.contains(process.id)};
        }) {}

  // One collection at `seconds` on the daemon's clock.
  void collect(std::uint64_t seconds, const std::vector<ProcessRow>& rows,
               const std::unordered_map<std::int32_t, double>& energy = {}) {
    CounterSnapshot snapshot;
    snapshot.time = seconds * second;
    for (const ProcessRow& row : rows) {
      // Must happen before update(), whose lookup uses at() and would throw for a pid not in the
      // table.
      users[row.pid] = row.user;
      ProcessCounters process;
      process.id = row.pid;
      process.start = row.start;
      process.name = row.name;
      process.executableName = row.executableName;
      process.cpuNanoseconds = row.cpu;
      process.diskBytes = row.disk;
      process.memory = row.memory;
      snapshot.processes.push_back(process);
    }
    EnergyImpacts impacts;
    for (const auto& [pid, impact] : energy) impacts.add(pid, impact);
    impacts.seal();
    // The wall clock is set 1000 s ahead of the daemon's, so a test can tell which was used: a
    // collection at 2 is stamped 1002.
    groups.update(std::move(snapshot), impacts, 1000.0 + static_cast<double>(seconds));
  }

  const GroupState* group(const std::string& name, const std::string& user = "root") const {
    const auto found = groups.groups().find(GroupKey{name, user});
    return found == groups.groups().end() ? nullptr : &found->second;
  }

  // Adds what ended processes left behind to what the live ones show. An unknown group gives no
  // value, not 0.
  std::optional<std::uint64_t> cpu(const std::string& name, const std::string& user = "root") const {
    const GroupState* state = group(name, user);
    if (state == nullptr) return std::nullopt;
    return combined(state->ended.cpuNanoseconds, state->live.cpuNanoseconds);
  }

  std::map<std::int32_t, std::string> users;
  std::set<std::int32_t> kernelThreads;
  int lookups = 0;
  // Declared last so that the tables its lookup reads are built before it and destroyed after it.
  ProcessGroups groups;
};

}  // namespace tessary::exporter::testing
