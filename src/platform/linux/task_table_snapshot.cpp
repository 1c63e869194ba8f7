/*
 * Gathers one pass into a vector of process records that can be searched by pid. The bytes go
 * through the stream, which calls back into take() with each process once its threads are folded
 * in; finish() then restores pid order. Lookups are binary searches, so they depend on a finished
 * pass, and the pointers they return last until the records next change.
 */
#include "platform/linux/task_table_snapshot.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/bpf_task_table.h"

namespace tessary::platform::linux_os {

void TaskTableSnapshot::begin() {
  processes_.clear();
  names_.clear();
  sorted_ = true;
  stream_.begin(*this);
}

Result<void> TaskTableSnapshot::append(std::span<const char> bytes) { return stream_.append(bytes); }

Result<void> TaskTableSnapshot::read(TaskTableReader& reader) {
  begin();
  if (Result<void> read = reader.readPass(stream_); !read) {
    stream_.abandon();
    return read;
  }
  return finish();
}

void TaskTableSnapshot::take(const TaskProcess& handed, std::string_view name) {
  TaskProcess& process = processes_.emplace_back(handed);
  // Zero means the comm serves as the name; otherwise this is the position in names_ plus one,
  // which stays right when names_ grows or the records are sorted.
  process.nameIndex = 0;
  if (name != process.commName()) {
    std::array<char, 64>& whole = names_.emplace_back();  // zero-filled: the name keeps a NUL
    const std::size_t bytes = std::min(name.size(), whole.size() - 1);
    std::memcpy(whole.data(), name.data(), bytes);
    process.nameIndex = static_cast<std::uint32_t>(names_.size());
  }
  if (processes_.size() > 1 && processes_[processes_.size() - 2].pid >= process.pid) sorted_ = false;
}

Result<void> TaskTableSnapshot::finish() {
  // Must precede the sort, because the stream can still hand over processes whose threads did not
  // all arrive.
  if (Result<void> finished = stream_.finish(); !finished) return finished;
  // Processes with threads are handed over at their last thread, after others.
  if (!sorted_) {
    std::sort(processes_.begin(), processes_.end(),
              [](const TaskProcess& a, const TaskProcess& b) { return a.pid < b.pid; });
    sorted_ = true;
  }
  // The room is kept for the next pass, but not the room of a peak long gone: once the
  // processes are a quarter of it, it goes back.
  if (processes_.size() * 4 < processes_.capacity()) processes_.shrink_to_fit();
  return {};
}

TaskProcess* TaskTableSnapshot::findMutable(std::int32_t pid) {
  const auto found = std::lower_bound(processes_.begin(), processes_.end(), pid,
                                      [](const TaskProcess& process, std::int32_t id) { return process.pid < id; });
  return found != processes_.end() && found->pid == pid ? &*found : nullptr;
}

const TaskProcess* TaskTableSnapshot::find(std::int32_t pid) const {
  return const_cast<TaskTableSnapshot*>(this)->findMutable(pid);
}

const TaskProcess* TaskTableSnapshot::find(std::int32_t pid, std::size_t& hint) const {
  // After a find at index 4 the hint is 5, so indexes 5 and 6 are tried: one skipped process costs
  // no search. A failed lookup leaves the hint alone.
  for (std::size_t at = hint; at < processes_.size() && at < hint + 2; ++at) {
    if (processes_[at].pid == pid) {
      hint = at + 1;
      return &processes_[at];
    }
  }
  const TaskProcess* found = find(pid);
  if (found != nullptr) hint = static_cast<std::size_t>(found - processes_.data()) + 1;
  return found;
}

std::string_view TaskTableSnapshot::name(const TaskProcess& process) const {
  if (process.nameIndex == 0 || process.nameIndex > names_.size()) return process.commName();
  return std::string_view(names_[process.nameIndex - 1].data());  // kept with its NUL
}

}  // namespace tessary::platform::linux_os
