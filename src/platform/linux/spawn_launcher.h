#pragma once
#include <chrono>

#include "platform/linux/system_log.h"
#include "platform/process_launcher.h"

namespace tessary::platform::linux_os {

// posix_spawn, so that a failed exec is reported to the caller (glibc's spawn waits for the
// exec). The child gets standard input, output and error and nothing else: every other
// descriptor is closed in it, its signal mask is empty and signals this process ignores
// (SIGPIPE) are back at their defaults. A thread of ours reaps the child when it ends so that
// it does not linger as a zombie; nobody looks at its status.
class SpawnLauncher final : public ProcessLauncher {
 public:
  Result<void> launchDetached(const std::string& executable, const std::vector<std::string>& arguments) override;
};

// Gives the log a moment to write what it holds (bounded, so that a stuck log cannot hold
// up the end), flushes stdio and calls _exit: other threads may be running, so no static
// destructors.
class ImmediateExit final : public ProcessExit {
 public:
  explicit ImmediateExit(SystemLog* log = nullptr) : log_(log) {}
  void exit(int status) override;

  static constexpr std::chrono::milliseconds logFlushLimit{250};

 private:
  SystemLog* const log_;
};

}  // namespace tessary::platform::linux_os
