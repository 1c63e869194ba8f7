#include "proc_users.h"

#include "system/clock_ticks.h"

namespace tessary::exporter {

InstanceIdentity ProcUsers::identityOf(const protocol::ProcessCounters& process) {
  // One open directory for both reads: its `stat` shows that this is the sampled instance
  // (a pid reused since the sample gives no user, never the new process's), and its
  // `status` is then that instance's.
  const Result<system::ProcessDirectory, system::ReadError> directory = root_.process(process.id);
  if (!directory) return {};
  const Result<system::StatFields, system::ReadError> stat = directory.value().stat();
  if (!stat || system::clockTicksToNanoseconds(stat.value().startTicks) != process.start) return {};
  const Result<system::StatusFields, system::ReadError> status = directory.value().status();
  if (!status) return {};
  const std::optional<std::uint32_t> uid = status.value().effectiveUid();
  return {uid ? names_.nameOf(*uid) : "", system::isKernelThread(status.value(), process.id)};
}

}  // namespace tessary::exporter
