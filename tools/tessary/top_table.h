#pragma once
// The live view's table without a terminal: one row per process (counters' rates joined with
// the energy report by pid), sorting, filtering, and layout into columns of a given width.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/rates.h"
#include "protocol/energy_report.h"
#include "top_styled.h"

namespace tessary::cli {

struct Owner {
  std::optional<std::uint32_t> uid;  // absent once the process has gone
  std::string name;                  // the user's name, or the uid, or "?"
};

struct TopRow {
  std::int32_t pid = 0;
  std::uint64_t start = 0;  // nanoseconds since boot: with the pid, the process instance
  std::optional<std::uint32_t> uid;
  std::string user;  // owner's name, or uid, or "?"
  std::string name;
  std::optional<double> cpuPercent;        // 100 = one core busy
  std::optional<double> energyImpact;      // per second, from the energy report
  std::optional<std::uint64_t> footprint;  // bytes: anonymous resident plus swapped
  std::optional<double> diskBytesPerSecond;
  std::optional<double> gpuMillisecondsPerSecond;
  // From procfs, where the view could read them (they are not in the service's replies).
  std::optional<std::int32_t> parentPid;
  std::optional<std::uint32_t> threads;
  std::string commandLine;  // the arguments joined by blanks, as visibleName shows them; empty: unknown
};

// Rows in the rates' order; the energy impact of the report's first reading with the same pid.
// Each name as protocol::visibleName shows it; `visibleNames`, when given, holds those
// already made, one per rate (the live view keeps them from one refresh to the next).
std::vector<TopRow> joinRows(const std::vector<client::ProcessRate>& rates,
                             const std::optional<protocol::EnergyReport>& energy,
                             const std::function<Owner(std::int32_t)>& ownerOf,
                             const std::vector<const std::string*>* visibleNames = nullptr);

enum class Column { pid, user, cpu, energy, footprint, disk, gpu, history, name, command };
// The sortable columns, left to right as shown.
inline constexpr Column sortableColumns[] = {Column::pid,  Column::cpu, Column::energy, Column::footprint,
                                             Column::disk, Column::gpu, Column::name};
bool sortable(Column column);

struct SortOrder {
  Column key = Column::cpu;
  bool reversed = false;
  bool operator==(const SortOrder&) const = default;
};
// Measures sort highest first, pid and name lowest first; `reversed` turns either around.
// Absent figures go last either way; ties keep pid order.
void sortRows(std::vector<TopRow>& rows, SortOrder order);
// The comparison sortRows uses: whether `a` goes before `b`.
bool before(const TopRow& a, const TopRow& b, SortOrder order);
bool ascendingByDefault(Column key);

struct Filter {
  std::string user;                // a user name or uid; empty: every user
  std::string name;                // a part of the name, in any case; empty: every name
  std::vector<std::int32_t> pids;  // empty: every process
  bool empty() const { return user.empty() && name.empty() && pids.empty(); }
  bool operator==(const Filter&) const = default;
};
bool matches(const TopRow& row, const Filter& filter);
// Whether `text` is in the row's name or command line, in any case (the search's test).
bool mentions(const TopRow& row, const std::string& text);

struct ColumnSlot {
  Column column;
  std::size_t offset;  // from the left edge
  std::size_t width;
};

struct TableShape {
  bool history = false;  // a HISTORY column where the width allows it
  bool command = false;  // a COMMAND column after NAME where the width allows it
  bool tree = false;     // NAME carries the branches: it gets more room
};
// The columns that fit `width` (PID, USER, CPU%, ENERGY, FOOTPRINT, DISK/s, GPUms/s, then
// HISTORY from 100 columns, NAME, and COMMAND from 120), each line no wider than `width`; the
// last column takes the rest. Narrow terminals lose GPU, disk, user, footprint and energy in
// that order. Without a width the last column is never cut.
std::vector<ColumnSlot> layoutColumns(std::optional<std::size_t> width, TableShape shape = {});

// "CPU%", "FOOTPRINT", ...; HISTORY's label is made by the screen (it names its measure).
const char* columnLabel(Column column);
// The column header; the sort column's label carries "v" (highest first) or "^".
std::string headerLine(const std::vector<ColumnSlot>& layout, SortOrder order,
                       const std::string& historyLabel = "HISTORY");

// What a row shows beyond its own figures.
struct RowExtras {
  std::string branches;  // the tree's lines before the name ("|- ", ...)
  std::string history;   // the sparkline, exactly as wide as its column
};
StyledLine styledRow(const TopRow& row, const std::vector<ColumnSlot>& layout, const RowExtras& extras = {});
std::string rowLine(const TopRow& row, const std::vector<ColumnSlot>& layout, const RowExtras& extras = {});

// `text` in at most `width` terminal columns: cut with a trailing "+" when longer; control
// characters shown as "?". Wide characters count two.
std::string fitText(const std::string& text, std::size_t width);
// Terminal columns that `text` takes.
std::size_t displayWidth(const std::string& text);

}  // namespace tessary::cli

namespace tessary::cli {
// `text` with every character beyond ASCII shown as "?" per terminal column it takes, for
// terminals whose locale cannot show UTF-8.
std::string asciiOnly(const std::string& text);
}  // namespace tessary::cli
