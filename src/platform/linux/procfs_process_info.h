#pragma once
// The process accounting on procfs. Per process instance it keeps its `/proc/<pid>` directory
// and, opened through it, `stat`, the memory file (`statm`, or `status` where there is swap)
// and `io` between samples: a warm sample costs an fstat of the directory (the owner now) and
// three preads per process. A kept descriptor fails with ESRCH once its process is gone, and
// nothing opens through the directory of an ended process, so a reused pid is never read
// through an old instance. Descriptors are bounded by the descriptor limit; processes beyond
// the bound are opened and closed at every sample. GPU time comes from DRM fdinfo, only where
// a GPU with a render node exists. That is told from sysfs, not from /dev/dri: a service
// with a private /dev (systemd's PrivateDevices=) sees no device nodes, yet reads other
// processes' DRM descriptors through procfs all the same.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/process_info.h"

namespace tessary::platform::linux_os {

struct ProcfsOptions {
  std::string procRoot = "/proc";
  std::string drmClassDirectory = "/sys/class/drm";  // no GPU work at all without a render node there
  // Processes whose descriptors are kept; 0 sizes it from the descriptor limit as it stands
  // when the object is made: four descriptors a process, after 1,024 kept for everything else.
  std::size_t keptProcesses = 0;
  // Per kept process with more than one thread, how many threads' `io` stay open between
  // samples; the rest are opened at every sample. 0 beside the budget above, which counts
  // four descriptors a process whatever its threads.
  std::size_t keptThreadFiles = 0;
};

std::unique_ptr<ProcessInfo> makeProcfsProcessInfo(ProcfsOptions options);
std::unique_ptr<ProcessInfo> makeProcfsProcessInfo(std::string procRoot = "/proc");

// How many processes have descriptors kept by `info` (made by the functions above), and how
// many may have.
std::size_t keptProcessCount(const ProcessInfo& info);
std::size_t keptProcessLimit(const ProcessInfo& info);

}  // namespace tessary::platform::linux_os
