#include "proc_users.h"

namespace tessary::exporter {

InstanceIdentity ProcUsers::identityOf(const protocol::ProcessCounters& process) {
  const Result<system::UniqueFd, system::ReadError> file = root_.openProcessFile(process.id, "status");
  if (!file) return {};
  const Result<system::StatusFields, system::ReadError> status = system::readStatus(file.value().get(), buffer_);
  if (!status) return {};
  const std::optional<std::uint32_t> uid = status.value().effectiveUid();
  return {uid ? names_.nameOf(*uid) : "", system::isKernelThread(status.value(), process.id)};
}

}  // namespace tessary::exporter
