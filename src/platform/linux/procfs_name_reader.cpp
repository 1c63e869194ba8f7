#include "platform/linux/procfs_name_reader.h"

#include <optional>
#include <string_view>

#include "system/procfs_read.h"

namespace tessary::platform::linux_os {
namespace {

// The registered-name field holds 32 bytes; a name is cut to 31 so that it keeps its NUL.
constexpr std::size_t registeredNameBytes = 31;

Failure failureOf(system::ReadError error) {
  switch (error) {
    case system::ReadError::gone: return Failure{"the process has ended"};
    case system::ReadError::unreadable: return Failure{"the process cannot be read"};
    case system::ReadError::malformed: break;
  }
  return Failure{"the process's files hold no name"};
}

class ProcfsNameReader final : public ProcessNameReader {
 public:
  explicit ProcfsNameReader(const std::string& procRoot) : root_(procRoot) {}

  bool mayHaveLongerName(std::string_view comm) const override { return comm.size() == system::kernelCommBytes; }

  Result<std::string> registeredName(std::int32_t pid, std::uint64_t startTicks) override {
    system::StatFields stat;
    Result<system::ProcessDirectory, Failure> directory = instance(pid, startTicks, stat);
    if (!directory) return directory.error();
    const Result<system::CommandLine, system::ReadError> cmdline = directory.value().cmdline();
    if (!cmdline) return failureOf(cmdline.error());
    const std::optional<std::string_view> first = system::firstArgument(cmdline.value());
    if (!first) return std::string();
    return system::cutOnCharacterBoundary(system::fullNameExtendingComm(*first, stat.comm), registeredNameBytes);
  }

  Result<std::string> executablePath(std::int32_t pid, std::uint64_t startTicks) override {
    system::StatFields stat;
    Result<system::ProcessDirectory, Failure> directory = instance(pid, startTicks, stat);
    if (!directory) return directory.error();
    Result<std::string, system::ReadError> path = directory.value().executablePath();
    if (!path) return failureOf(path.error());
    return std::move(path).value();
  }

 private:
  // The directory of `pid` if it is still the instance that started at `startTicks`.
  Result<system::ProcessDirectory, Failure> instance(std::int32_t pid, std::uint64_t startTicks,
                                                     system::StatFields& stat) const {
    Result<system::ProcessDirectory, system::ReadError> directory = root_.process(pid);
    if (!directory) return failureOf(directory.error());
    const Result<system::StatFields, system::ReadError> read = directory.value().stat();
    if (!read) return failureOf(read.error());
    if (read.value().startTicks != startTicks) return Failure{"the pid belongs to another process"};
    stat = read.value();
    return std::move(directory).value();
  }

  const system::ProcfsRoot root_;
};

}  // namespace

std::shared_ptr<ProcessNameReader> makeProcfsNameReader(const std::string& procRoot) {
  return std::make_shared<ProcfsNameReader>(procRoot);
}

}  // namespace tessary::platform::linux_os
