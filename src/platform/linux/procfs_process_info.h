#pragma once
// The process accounting on procfs. Per process instance it keeps the descriptors of `stat`,
// `status` and `io` open between samples and reads them with pread, so a warm sample costs
// three reads per process; a kept descriptor fails with ESRCH once its process is gone, so a
// reused pid is never read through an old one. Descriptors are bounded; processes beyond the
// bound are read open-read-close. GPU time comes from DRM fdinfo, only where DRM devices exist.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/process_info.h"

namespace tessary::platform::linux_os {

struct ProcfsOptions {
  std::string procRoot = "/proc";
  std::string driDirectory = "/dev/dri";  // no GPU work at all when it holds no device
  // Processes whose descriptors are kept; 0 sizes it from the descriptor limit, which is
  // raised to its hard maximum (capped) when the object is made.
  std::size_t keptProcesses = 0;
};

std::unique_ptr<ProcessInfo> makeProcfsProcessInfo(ProcfsOptions options);
std::unique_ptr<ProcessInfo> makeProcfsProcessInfo(std::string procRoot = "/proc");

// How many processes have descriptors kept by `info` (made by the functions above).
std::size_t keptProcessCount(const ProcessInfo& info);

}  // namespace tessary::platform::linux_os
