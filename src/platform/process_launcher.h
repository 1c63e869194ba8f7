#pragma once
// Starting a process that runs on by itself, and ending this one. Distinct from supervising
// a child: nothing here waits for the child or reads its output or status.
#include <string>
#include <vector>

#include "base/result.h"

namespace tessary::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `executable` with `arguments` (argv[1] on), inheriting standard input, output and
  // error and the environment, and returns without waiting. A failure to start (no such
  // file, not executable, no resources) is the failure.
  virtual Result<void> launchDetached(const std::string& executable, const std::vector<std::string>& arguments) = 0;
};

class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  // Ends the process at once with `status`. Only a fake returns.
  virtual void exit(int status) = 0;
};

}  // namespace tessary::platform
