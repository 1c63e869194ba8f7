#include "platform/fake/fake_process_info.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tessary::platform::fake {
namespace {

template <std::size_t Width>
void fill(std::array<char, Width>& field, std::string_view bytes) {
  field.fill('\0');
  std::memcpy(field.data(), bytes.data(), std::min(bytes.size(), Width));
}

}  // namespace

FakeProcess& FakeProcess::name(std::string_view bytes) {
  fill(bsd.pbi_name, bytes);
  return *this;
}

FakeProcess& FakeProcess::comm(std::string_view bytes) {
  fill(bsd.pbi_comm, bytes);
  return *this;
}

FakeProcess& FakeProcess::exec(std::string_view newComm) {
  name("");
  comm(newComm);
  ++usage.programMark;
  return *this;
}

FakeProcess& FakeProcessInfo::add(std::int32_t pid) {
  std::lock_guard guard(mutex_);
  FakeProcess process;
  process.pid = pid;
  process.bsd.pbi_pid = static_cast<std::uint32_t>(pid);
  processes_.push_back(process);
  return processes_.back();
}

void FakeProcessInfo::remove(std::int32_t pid) {
  std::lock_guard guard(mutex_);
  processes_.remove_if([pid](const FakeProcess& p) { return p.pid == pid; });
}

FakeProcess* FakeProcessInfo::find(std::int32_t pid) {
  for (FakeProcess& process : processes_) {
    if (process.pid == pid) return &process;
  }
  return nullptr;
}

int FakeProcessInfo::listAllPids(std::int32_t* buffer, int bufferBytes) {
  if (buffer == nullptr && onCount) onCount();
  std::lock_guard guard(mutex_);
  std::vector<std::int32_t> all;
  for (const FakeProcess& process : processes_) all.push_back(process.pid);
  all.insert(all.end(), listedButGone.begin(), listedButGone.end());
  if (buffer == nullptr) return countResult.value_or(static_cast<int>(all.size()));
  lastListBufferBytes_ = bufferBytes;
  const std::size_t room = static_cast<std::size_t>(std::max(bufferBytes, 0)) / sizeof(std::int32_t);
  std::copy_n(all.begin(), std::min(room, all.size()), buffer);
  return listResult.value_or(static_cast<int>(all.size()));
}

int FakeProcessInfo::pidRusage(std::int32_t pid, RusageInfo& info) {
  std::lock_guard guard(mutex_);
  const FakeProcess* process = find(pid);
  if (process == nullptr) return -1;
  if (process->rusageResult != 0) return process->rusageResult;
  info = process->usage;
  return 0;
}

int FakeProcessInfo::pidBsdInfo(std::int32_t pid, ProcBsdInfo& info) {
  std::lock_guard guard(mutex_);
  ++bsdQueries_[pid];
  const FakeProcess* process = find(pid);
  if (process == nullptr) return 0;
  if (process->bsdResult == static_cast<int>(sizeof(ProcBsdInfo))) info = process->bsd;
  return process->bsdResult;
}

int FakeProcessInfo::pidPath(std::int32_t pid, char* buffer, std::uint32_t bufferBytes) {
  std::lock_guard guard(mutex_);
  ++pathQueries_[pid];
  const FakeProcess* process = find(pid);
  if (process == nullptr || !process->path || bufferBytes == 0) return 0;
  const std::size_t length = std::min<std::size_t>(process->path->size(), bufferBytes - 1);
  std::memcpy(buffer, process->path->data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

int FakeProcessInfo::taskNameForPid(std::int32_t pid, TaskNamePort& port) {
  std::lock_guard guard(mutex_);
  const FakeProcess* process = find(pid);
  if (process == nullptr) return 5;
  if (process->taskNameResult != kernSuccess) return process->taskNameResult;
  if (process->nullPort) {
    port = 0;
    return kernSuccess;
  }
  port = nextPort_++;
  openPorts_[port] = pid;
  return kernSuccess;
}

int FakeProcessInfo::taskPowerInfo(TaskNamePort port, TaskPowerInfoV2& info, std::uint32_t& wordCount) {
  std::lock_guard guard(mutex_);
  const auto open = openPorts_.find(port);
  if (open == openPorts_.end() || wordCount < TaskPowerInfoV2::wordCount) return 4;
  const FakeProcess* process = find(open->second);
  if (process == nullptr || !process->gpuNanoseconds) return 5;
  info.setTaskGpuUtilisation(*process->gpuNanoseconds);
  wordCount = process->taskWordsFilled;
  return kernSuccess;
}

int FakeProcessInfo::portDeallocate(TaskNamePort port) {
  std::lock_guard guard(mutex_);
  if (openPorts_.erase(port) == 0) return 15;
  ++released_;
  return kernSuccess;
}

Result<std::string> FakeProcessInfo::registeredName(std::int32_t pid, std::uint64_t startTicks) {
  std::unique_lock lock(mutex_);
  ++nameReads_[pid];
  nameReadOrder_.push_back(pid);
  const FakeProcess* process = find(pid);
  if (process != nullptr && process->holdNameReads) {
    ++heldNameReads_;
    nameReadsChanged_.notify_all();
    const std::uint64_t release = releases_;
    nameReadsChanged_.wait(lock, [&] { return releases_ != release; });
    --heldNameReads_;
    process = find(pid);  // it may have been removed meanwhile
  }
  if (process == nullptr || process->usage.ri_proc_start_abstime != startTicks) return Failure{"no such process"};
  if (!process->longName) return Failure{"name unreadable"};
  return *process->longName;
}

Result<std::string> FakeProcessInfo::executablePath(std::int32_t pid, std::uint64_t startTicks) {
  std::lock_guard guard(mutex_);
  ++pathQueries_[pid];
  const FakeProcess* process = find(pid);
  if (process == nullptr || process->usage.ri_proc_start_abstime != startTicks || !process->path) {
    return Failure{"no path"};
  }
  return *process->path;
}

void FakeProcessInfo::releaseNameReads() {
  std::lock_guard guard(mutex_);
  for (FakeProcess& process : processes_) process.holdNameReads = false;
  ++releases_;
  nameReadsChanged_.notify_all();
}

bool FakeProcessInfo::awaitHeldNameReads(int count, int seconds) {
  std::unique_lock lock(mutex_);
  return nameReadsChanged_.wait_for(lock, std::chrono::seconds(seconds), [&] { return heldNameReads_ >= count; });
}

int FakeProcessInfo::nameReads(std::int32_t pid) const {
  std::lock_guard guard(mutex_);
  const auto found = nameReads_.find(pid);
  return found == nameReads_.end() ? 0 : found->second;
}

std::vector<std::int32_t> FakeProcessInfo::nameReadOrder() const {
  std::lock_guard guard(mutex_);
  return nameReadOrder_;
}

int FakeProcessInfo::bsdQueries(std::int32_t pid) const {
  std::lock_guard guard(mutex_);
  const auto found = bsdQueries_.find(pid);
  return found == bsdQueries_.end() ? 0 : found->second;
}

int FakeProcessInfo::pathQueries(std::int32_t pid) const {
  std::lock_guard guard(mutex_);
  const auto found = pathQueries_.find(pid);
  return found == pathQueries_.end() ? 0 : found->second;
}

int FakeProcessInfo::outstandingPorts() const {
  std::lock_guard guard(mutex_);
  return static_cast<int>(openPorts_.size());
}

int FakeProcessInfo::portsReleased() const {
  std::lock_guard guard(mutex_);
  return released_;
}

int FakeProcessInfo::lastListBufferBytes() const {
  std::lock_guard guard(mutex_);
  return lastListBufferBytes_;
}

}  // namespace tessary::platform::fake
