#pragma once
#include "platform/file_system.h"

namespace tessary::platform::linux_os {

// exists: lstat, absent on ENOENT and ENOTDIR only; remove: unlink, or a recursive removal
// for a directory. Failures are described by the system's error text (strerror).
class LinuxFileSystem final : public FileSystem {
 public:
  Result<bool> exists(const std::string& path) override;
  Result<void> remove(const std::string& path) override;
};

}  // namespace tessary::platform::linux_os
