#pragma once
// A whole pass over the kernel's task table kept for lookups by pid: every process the
// stream (task_table_stream.h) hands over, with its threads folded in, sorted by pid at the
// end. This holds a record for every process until the next pass (about 120 bytes each);
// it serves the listing and the calls by pid, and inspection. A sample that visits each
// process once reads the stream itself and holds none of this. The room is kept from pass to
// pass: a warm pass allocates nothing unless the process count grew.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/linux/task_table_stream.h"

namespace tessary::platform::linux_os {

class TaskTableReader;

class TaskTableSnapshot final : private TaskProcessSink {
 public:
  // Starts a pass; what the last one held is dropped, its room kept.
  void begin();
  // The next bytes of the pass. Fails on a record of an unknown kind.
  Result<void> append(std::span<const char> bytes);
  // Ends the pass. Fails when the pass ended inside a record.
  Result<void> finish();
  // A whole pass from `reader`: begin, every byte it reads, finish.
  Result<void> read(TaskTableReader& reader);

  // The processes, in pid order.
  std::span<const TaskProcess> processes() const { return processes_; }
  // Their ids, in the same order.
  std::span<const std::int32_t> pids() const { return stream_.visited(); }
  const TaskProcess* find(std::int32_t pid) const;
  // The same, looked for first at `hint` and just after it, then by a search; `hint` is left
  // after what was found. A caller asking in pid order finds each process without a search.
  const TaskProcess* find(std::int32_t pid, std::size_t& hint) const;
  // The name /proc/<pid>/stat shows for a process: a kernel thread's whole name, else comm.
  std::string_view name(const TaskProcess& process) const;

 private:
  void take(const TaskProcess& process, std::string_view name) override;
  TaskProcess* findMutable(std::int32_t pid);

  TaskTableStream stream_;
  std::vector<TaskProcess> processes_;
  std::vector<std::array<char, 64>> names_;
  bool sorted_ = true;
};

}  // namespace tessary::platform::linux_os
