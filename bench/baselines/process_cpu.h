#pragma once
// What a process has spent, as the benchmarks that measure other programs read it.
#include <sys/types.h>

namespace tessary::bench {

// User plus system CPU of a process in seconds, from /proc/<pid>/stat: its ended threads
// included; 0 for no pid or once it is gone.
double cpuSeconds(pid_t pid);

}  // namespace tessary::bench
