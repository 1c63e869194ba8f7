#include "platform/linux/linux_file_system.h"

#include <filesystem>
#include <system_error>

namespace tessary::platform::linux_os {

bool LinuxFileSystem::exists(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(path, error);
  return !error && std::filesystem::exists(status);
}

Result<void> LinuxFileSystem::remove(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return Failure{error.message()};
  return {};
}

}  // namespace tessary::platform::linux_os
