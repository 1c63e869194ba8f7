#pragma once
// The few file-system operations the service front needs.
#include <optional>
#include <string>

namespace tessary::platform {

// Why an operation failed, in words fit for the log.
struct Failure {
  std::string description;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // True when an item of any kind is at `path`; a symbolic link counts as itself, so a
  // dangling link is found (and can be removed) rather than skipped.
  virtual bool exists(const std::string& path) = 0;
  // Removes the item at `path` (a directory with everything in it). Nothing on success.
  virtual std::optional<Failure> remove(const std::string& path) = 0;
};

}  // namespace tessary::platform
