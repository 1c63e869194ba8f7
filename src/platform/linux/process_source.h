#pragma once
// The daemon's process accounting: the kernel task table where its program loads, else
// procfs. Loading fails without CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN), inside a user
// namespace, without kernel BTF, on a kernel that lacks what the program uses, or when the
// verifier refuses it; then one line in the log says why and procfs serves. The daemon
// starts either way.
#include <memory>

#include "platform/linux/procfs_process_info.h"
#include "platform/log.h"
#include "platform/process_info.h"

namespace tessary::platform::linux_os {

std::unique_ptr<ProcessInfo> makeProcessSource(ProcfsOptions options, Log& log);

}  // namespace tessary::platform::linux_os
