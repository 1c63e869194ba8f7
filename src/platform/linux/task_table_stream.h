#pragma once
// One pass over the kernel's task table, parsed as the task-table program writes it and
// handed over process by process: each thread record is folded into its process, and a
// process goes to the sink as soon as its figures are whole, so that a pass never holds every
// process's figures.
//
// A process is whole once its record's thread count, less the leader, of thread records
// were folded into it. The iterator writes in thread-id order, so a process's threads come
// among other processes' records, mostly after their leader:
//   - a single-threaded process (nearly all) is handed over straight from its record;
//   - one with threads is held until its last thread record comes;
//   - threads written before their leader (the ids wrapped) wait, and are folded when it
//     comes; threads whose leader never comes (hidden from the pass) are dropped.
// Threads that start or end during the pass make the counts differ: whatever is still held
// when the pass ends is handed over then, with what came. A thread started after its
// leader's record was written can come after its process was handed over; it is left out
// of this pass (its figures are those of a thread younger than the pass) and counted by the
// next.
//
// Held from pass to pass, the room only: the ids of the processes the pass visited (4 bytes a
// process, sorted, for comparing with the /proc listing), the processes waiting for their
// threads, the threads waiting for their leader, and one record cut by a read. A warm pass
// allocates nothing unless those grew.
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
  std::uint32_t nameIndex = 0;  // where a whole pass keeps kernel threads' names (1 + index); else 0
  std::uint64_t startBoottimeNanoseconds = 0;
  std::uint64_t startStack = 0;
  task_figures figures{};
  std::array<char, 16> comm{};  // NUL-padded; all 16 bytes may be used

  bool kernelThread() const { return (flags & task_flag_kernel_thread) != 0; }
  bool hasMemory() const { return (flags & task_flag_memory) != 0; }
  std::string_view commName() const;
};

// Where a pass hands its processes, each once, in the order they become whole.
class TaskProcessSink {
 public:
  // `name` is what /proc/<pid>/stat shows: a kernel thread's whole name, else the comm. Both
  // live for the call only.
  virtual void take(const TaskProcess& process, std::string_view name) = 0;

 protected:
  ~TaskProcessSink() = default;
};

class TaskTableStream {
 public:
  // Starts a pass that hands its processes to `sink`; what the last one held is dropped,
  // its room kept.
  void begin(TaskProcessSink& sink);
  // The next bytes of the pass, in the order the program wrote them. Fails on a record of an
  // unknown kind.
  Result<void> append(std::span<const char> bytes);
  // Ends the pass: hands over every process still waiting for threads. Fails when the pass
  // ended inside a record; what was held is then dropped, as by abandon().
  Result<void> finish();
  // Ends a pass that broke off: what was held is dropped, not handed over.
  void abandon();

  // After finish() or abandon(): the ids handed over, ascending.
  std::span<const std::int32_t> visited() const { return seen_; }
  bool visited(std::int32_t pid) const;

 private:
  // A process waiting for its threads; its name kept beside it (a kernel thread's whole name).
  struct Held {
    TaskProcess process;
    std::uint32_t threadsToCome = 0;
    std::uint32_t nameBytes = 0;
    std::array<char, 64> name{};
  };

  void takeRecord(const char* record, task_u32 kind);
  void addProcess(const process_record& record, std::string_view name);
  void addThread(const thread_record& record);
  static void fold(TaskProcess& process, const thread_record& record);
  Held* findHeld(std::int32_t pid);
  void dropHeld();
  void settleRoom();

  TaskProcessSink* sink_ = nullptr;
  // The ids of the process records seen, in arrival order: ascending from the iterator.
  std::vector<std::int32_t> seen_;
  bool seenSorted_ = true;
  std::vector<Held> held_;  // by pid
  // Threads whose leader has not come yet, a min-heap by pid: the leaders come in pid order,
  // so those below the latest leader will find none.
  std::vector<thread_record> waiting_;
  std::size_t peakHeld_ = 0, peakWaiting_ = 0;
  std::array<char, sizeof(kernel_thread_record)> partial_{};
  std::size_t partialBytes_ = 0;
};

}  // namespace tessary::platform::linux_os
