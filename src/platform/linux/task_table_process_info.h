#pragma once
// The process accounting read from the kernel's task table: one pass of the task-table
// program per sample (at the counting call of the listing) gives every process's figures;
// the calls about a pid answer from that pass. Names longer than the kernel's 15-byte comm
// and executable paths are read from procfs, through the process's directory and only if it
// is still the instance of the pass; GPU time comes from procfs as there.
//
// Figures: CPU is the scheduler's precise runtime (procfs shows the same, cut to ticks);
// memory is the private resident and swapped-out memory with every CPU's part summed; disk
// bytes are the process's own, without those of the children it reaped (bytes of threads
// that ended before the program was attached are missing, so those are a lower bound).
//
// A process /proc lists that the pass did not visit (started since, or hidden from the
// iterator) is read from procfs. Should a pass fail, the source logs one line and reads
// procfs from then on.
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
