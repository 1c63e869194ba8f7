#pragma once
// Removing the daemon from the machine: its property list and executable, then, a second
// after a reply of true, its job in the service manager.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/process_launcher.h"
#include "service/client_session.h"

namespace tessary::service {

class SelfUninstaller final : public Uninstaller {
 public:
  static constexpr std::string_view launchctl = "/bin/launchctl";
  static constexpr std::chrono::seconds unloadDelay{1};

  // Every reference must outlive the unload work this schedules; the daemon's are process-wide.
  SelfUninstaller(platform::FileSystem& files, platform::ProcessLauncher& launcher, platform::ProcessExit& processExit,
                  platform::Dispatch& dispatch, platform::Log& log)
      : files_(files), launcher_(launcher), processExit_(processExit), dispatch_(dispatch), log_(log) {}

  // Removes the property list, then the executable (an absent one counts as removed; a failure
  // to remove it, or to find out whether it is there, is logged and the other is still
  // tried), replies whether neither is left, and on true schedules the unload. Runs on the
  // caller's thread and takes no lock.
  void uninstall(protocol::UninstallReply reply) override;

  // The two arguments the service manager gets: "bootout" and the service target.
  static std::vector<std::string> unloadArguments();

 private:
  bool removeIfPresent(const std::string& path);
  void unload();

  platform::FileSystem& files_;
  platform::ProcessLauncher& launcher_;
  platform::ProcessExit& processExit_;
  platform::Dispatch& dispatch_;
  platform::Log& log_;
};

}  // namespace tessary::service
