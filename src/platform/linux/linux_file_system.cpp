#include "platform/linux/linux_file_system.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tessary::platform::linux_os {

Result<bool> LinuxFileSystem::exists(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == ENOTDIR) return false;
  return Failure{std::generic_category().message(error)};
}

Result<void> LinuxFileSystem::remove(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return Failure{error.message()};
  return {};
}

}  // namespace tessary::platform::linux_os
