#pragma once
// The few file-system operations the service front needs.
#include <string>

#include "base/result.h"

namespace tessary::platform {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Whether an item of any kind is at `path`; a symbolic link counts as itself, so a
  // dangling link is found (and can be removed) rather than skipped. Only "no such file" and
  // "not a directory" mean absent: any other failure to look (no permission, an I/O error)
  // leaves the path's state unknown and is an error.
  virtual Result<bool> exists(const std::string& path) = 0;
  // Removes the item at `path` (a directory with everything in it).
  virtual Result<void> remove(const std::string& path) = 0;
};

}  // namespace tessary::platform
