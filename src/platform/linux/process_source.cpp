#include "platform/linux/process_source.h"

#include "platform/linux/bpf_task_table.h"
#include "platform/linux/task_table_process_info.h"
#include "platform/log_format.h"

namespace tessary::platform::linux_os {

std::unique_ptr<ProcessInfo> makeProcessSource(ProcfsOptions options, Log& log) {
  Result<std::unique_ptr<TaskTableProgram>> program = TaskTableProgram::load();
  if (!program) {
    // A warning: procfs serves every call, only at a higher cost.
    writeLog(log, LogLevel::warning, "Reading processes from procfs: %{public}s", {program.error().description});
    return makeProcfsProcessInfo(std::move(options));
  }
  return makeTaskTableProcessInfo(std::move(program).value(), std::move(options), log);
}

}  // namespace tessary::platform::linux_os
