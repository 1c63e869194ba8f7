#pragma once
// One pass over the kernel's task table, as the task-table program wrote it: the records are
// parsed as they arrive (a read may end inside a record) and every thread is folded into its
// process, so that each process carries its whole group's figures. The buffers are kept from
// pass to pass: a warm pass allocates nothing unless the process count grew.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/linux/bpf_task_records.h"

namespace tessary::platform::linux_os {

struct TaskProcess {
  std::int32_t pid = 0;  // in the reader's pid namespace
  std::uint32_t owner = 0;
  std::uint32_t flags = 0;      // task_record_flags
  std::uint32_t nameIndex = 0;  // kernel threads: 1 + the index of the whole name; else 0
  std::uint64_t startBoottimeNanoseconds = 0;
  std::uint64_t startStack = 0;
  task_figures figures{};
  std::array<char, 16> comm{};  // NUL-padded; all 16 bytes may be used

  bool kernelThread() const { return (flags & task_flag_kernel_thread) != 0; }
  bool hasMemory() const { return (flags & task_flag_memory) != 0; }
  std::string_view commName() const;
};

class TaskTableSnapshot {
 public:
  // Starts a pass; what the last one held is dropped, its room kept.
  void begin();
  // The next bytes of the pass. Fails on a record of an unknown kind.
  Result<void> append(std::span<const char> bytes);
  // Ends the pass: folds the threads whose process came after them. Fails when the pass
  // ended inside a record.
  Result<void> finish();

  // The processes, in pid order.
  std::span<const TaskProcess> processes() const { return processes_; }
  const TaskProcess* find(std::int32_t pid) const;
  // The same, looked for first at `hint` and just after it, then by a search; `hint` is left
  // after what was found. A caller asking in pid order finds each process without a search.
  const TaskProcess* find(std::int32_t pid, std::size_t& hint) const;
  // The name /proc/<pid>/stat shows for a process: a kernel thread's whole name, else comm.
  std::string_view name(const TaskProcess& process) const;

 private:
  void addProcess(const process_record& record, const char* name);
  void addThread(const thread_record& record);
  static void fold(TaskProcess& process, const thread_record& record);
  TaskProcess* findMutable(std::int32_t pid);

  std::vector<TaskProcess> processes_;
  std::vector<std::array<char, 64>> names_;
  // Threads whose process had not been written yet (the ids wrapped between them).
  std::vector<thread_record> waiting_;
  std::array<char, sizeof(kernel_thread_record)> partial_{};
  std::size_t partialBytes_ = 0;
  bool sorted_ = true;
};

}  // namespace tessary::platform::linux_os
