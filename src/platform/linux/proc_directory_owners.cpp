#include "platform/linux/proc_directory_owners.h"

#include "system/clock_ticks.h"
#include "system/procfs_read.h"

namespace tessary::platform::linux_os {
namespace {

// The owner and the start from one open directory, so both are of the same process.
// Procfs gives the start in clock ticks since boot, on the time line of CLOCK_BOOTTIME.
class ProcDirectoryOwners final : public ProcessOwners {
 public:
  explicit ProcDirectoryOwners(const std::string& procRoot) : root_(procRoot) {}

  std::optional<std::uint32_t> ownerOf(std::int32_t pid, std::uint64_t startedBy) override {
    if (pid <= 0) return std::nullopt;
    const Result<system::ProcessDirectory, system::ReadError> directory = root_.process(pid);
    if (!directory) return std::nullopt;
    const Result<system::StatFields, system::ReadError> stat = directory.value().stat();
    if (!stat || system::clockTicksToNanoseconds(stat.value().startTicks) > startedBy) return std::nullopt;
    const Result<std::uint32_t, system::ReadError> owner = directory.value().owner();
    if (!owner) return std::nullopt;
    return owner.value();
  }

 private:
  const system::ProcfsRoot root_;
};

}  // namespace

std::unique_ptr<ProcessOwners> makeProcDirectoryOwners(const std::string& procRoot) {
  return std::make_unique<ProcDirectoryOwners>(procRoot);
}

}  // namespace tessary::platform::linux_os
