#include "service/uninstall.h"

#include <optional>
#include <utility>

#include "platform/log_format.h"

namespace tessary::service {

std::vector<std::string> SelfUninstaller::unloadArguments() {
  return {"bootout", "system/" + std::string(protocol::HelperService::label)};
}

bool SelfUninstaller::removeIfPresent(const std::string& path) {
  // A path that cannot be looked at may still hold the file, so it is no success: it fails
  // like a removal, with the lookup's error.
  const Result<bool> present = files_.exists(path);
  if (present && !present.value()) return true;
  const Result<void> removed = present ? files_.remove(path) : Result<void>(present.error());
  if (removed) return true;
  platform::writeLog(log_, platform::LogLevel::error, "Cannot remove %{public}s: %{public}s",
                     {path, removed.error().description});
  return false;
}

void SelfUninstaller::uninstall(protocol::UninstallReply reply) {
  bool ok = true;
  // Both paths are always tried: a property list that stays does not keep the executable.
  for (std::string_view path : {protocol::HelperService::daemonPlist, protocol::HelperService::executable}) {
    if (!removeIfPresent(std::string(path))) ok = false;
  }
  reply(ok);
  if (!ok) return;
  dispatch_.global(platform::QualityOfService::standard).asyncAfter(unloadDelay, [this] { unload(); });
}

void SelfUninstaller::unload() {
  const Result<void> launched = launcher_.launchDetached(std::string(launchctl), unloadArguments());
  if (launched) return;
  platform::writeLog(log_, platform::LogLevel::error, "Cannot unload the helper: %{public}s",
                     {launched.error().description});
  processExit_.exit(1);
}

}  // namespace tessary::service
