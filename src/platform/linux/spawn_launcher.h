#pragma once
#include "platform/process_launcher.h"

namespace tessary::platform::linux_os {

// posix_spawn, so that a failed exec is reported to the caller (glibc's spawn waits for the
// exec). The child gets standard input, output and error and nothing else: every other
// descriptor is closed in it, its signal mask is empty and signals this process ignores
// (SIGPIPE) are back at their defaults. A thread of ours reaps the child when it ends so that
// it does not linger as a zombie; nobody looks at its status.
class SpawnLauncher final : public ProcessLauncher {
 public:
  Result<void> launchDetached(const std::string& executable,
                                        const std::vector<std::string>& arguments) override;
};

// Flushes stdio and calls _exit: other threads may be running, so no static destructors.
class ImmediateExit final : public ProcessExit {
 public:
  void exit(int status) override;
};

}  // namespace tessary::platform::linux_os
