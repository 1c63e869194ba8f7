#pragma once
// The slow half of a process's name. The process-accounting interface gives what the OS keeps
// for every task and hands over at once (the command name, which it may cut short); a longer
// name may lie only in the process's own memory, and reading that waits for the process's
// memory-map lock, which the process can keep busy for as long as it likes. Such a read cannot
// be interrupted, so these calls are their own interface: made away from any sample, on
// threads that may be given up.
//
// Every call names a process instance by its pid and the start time of its usage record
// (`RusageInfo::ri_proc_start_abstime`); a pid that now belongs to another process fails.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessary::platform {

class ProcessNameReader {
 public:
  virtual ~ProcessNameReader() = default;

  // Whether a process whose BSD-info record has this command name and no registered name may
  // have a longer name that `registeredName` reads; false when the command name is all of it.
  // Cheap: asked for every process the first time it is seen.
  virtual bool mayHaveLongerName(std::string_view comm) const = 0;

  // The bytes the BSD-info record's registered-name field would hold for the instance (at most
  // 32; a longer name is cut on a character boundary), empty when the command name is the
  // whole name. May block for as long as the process keeps its memory map locked.
  virtual Result<std::string> registeredName(std::int32_t pid, std::uint64_t startTicks) = 0;

  // The instance's executable path, as `ProcessInfo::pidPath` gives it.
  virtual Result<std::string> executablePath(std::int32_t pid, std::uint64_t startTicks) = 0;
};

}  // namespace tessary::platform
