#include "platform/linux/proc_directory_owners.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

class ProcDirectoryOwners final : public ProcessOwners {
 public:
  explicit ProcDirectoryOwners(const std::string& procRoot)
      : root_(::open(procRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  std::optional<std::uint32_t> ownerOf(std::int32_t pid) override {
    if (!root_ || pid <= 0) return std::nullopt;
    char name[16];
    const auto [end, error] = std::to_chars(name, name + sizeof name - 1, pid);
    if (error != std::errc{}) return std::nullopt;
    *end = '\0';
    struct stat directory {};
    if (::fstatat(root_.get(), name, &directory, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(directory.st_mode)) {
      return std::nullopt;
    }
    return directory.st_uid;
  }

 private:
  const system::UniqueFd root_;
};

}  // namespace

std::unique_ptr<ProcessOwners> makeProcDirectoryOwners(const std::string& procRoot) {
  return std::make_unique<ProcDirectoryOwners>(procRoot);
}

}  // namespace tessary::platform::linux_os
