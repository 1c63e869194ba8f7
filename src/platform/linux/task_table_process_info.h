#pragma once
// The process accounting read from the kernel's task table. Names longer than the kernel's
// 15-byte comm and executable paths are read from procfs, through the process's directory and
// only if it is still the instance of the pass; GPU time comes from procfs as there.
//
// Two ways to read it:
//   - forEachProcess makes one pass of the task-table program and hands each process to the
//     visitor as soon as its figures are whole (task_table_stream.h). It holds no record of
//     every process: only the sorted ids of those visited (4 bytes each, to compare with the
//     /proc listing), the few processes waiting for their threads, and the 64 KiB read
//     buffer, all kept from pass to pass. The calls about a pid made from inside the visitor
//     answer from the record being handed over, without a lock; listAllPids' counting call
//     and forEachProcess must not be made from there.
//   - listAllPids' counting call makes a whole pass and keeps it (task_table_snapshot.h, about
//     120 bytes a process) until the next; the listing and the calls by pid answer from it.
//
// Figures: CPU is the scheduler's precise runtime (procfs shows the same, cut to ticks);
// memory is the private resident and swapped-out memory with every CPU's part summed; disk
// bytes are the process's own, without those of the children it reaped (bytes of threads
// that ended before the program was attached are missing, so those are a lower bound).
//
// A process /proc lists that the pass did not visit (started since, or hidden from the
// iterator) is read from procfs, after the pass (unvisited_processes.h). Should a pass fail,
// the source logs one line and reads procfs from then on; a pass that fails part way visits
// from procfs only the processes it had not handed over yet.
#include <memory>

#include "platform/linux/bpf_task_table.h"
#include "platform/linux/procfs_process_info.h"
#include "platform/log.h"
#include "platform/process_info.h"

namespace tessary::platform::linux_os {

std::unique_ptr<ProcessInfo> makeTaskTableProcessInfo(std::unique_ptr<TaskTableReader> reader, ProcfsOptions procfs,
                                                      Log& log);

// Whether `info` (made above) still reads the task table, or fell back to procfs.
bool readsTaskTable(const ProcessInfo& info);

// The last pass's snapshot of `info` (made above), for inspection.
const TaskTableSnapshot* lastTaskTablePass(const ProcessInfo& info);

}  // namespace tessary::platform::linux_os
