#include "platform/linux/task_table_snapshot.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace tessary::platform::linux_os {
namespace {

std::string_view untilNul(const char* field, std::size_t width) {
  const auto* end = static_cast<const char*>(std::memchr(field, '\0', width));
  return std::string_view(field, end ? static_cast<std::size_t>(end - field) : width);
}

// The size of a record of `kind`; 0 for a kind this reader does not know.
std::size_t recordBytes(task_u32 kind) {
  switch (kind) {
    case task_record_process: return sizeof(process_record);
    case task_record_kernel_thread: return sizeof(kernel_thread_record);
    case task_record_thread: return sizeof(thread_record);
    default: return 0;
  }
}

void add(task_figures& into, const task_figures& part) {
  into.runtime_ns += part.runtime_ns;
  into.user_ns += part.user_ns;
  into.system_ns += part.system_ns;
  into.read_bytes += part.read_bytes;
  into.write_bytes += part.write_bytes;
  into.own_read_bytes += part.own_read_bytes;
  into.own_write_bytes += part.own_write_bytes;
}

}  // namespace

std::string_view TaskProcess::commName() const { return untilNul(comm.data(), comm.size()); }

void TaskTableSnapshot::begin() {
  processes_.clear();
  names_.clear();
  waiting_.clear();
  partialBytes_ = 0;
  sorted_ = true;
}

Result<void> TaskTableSnapshot::append(std::span<const char> bytes) {
  // Complete a record the last read cut, then take whole records in place.
  while (!bytes.empty()) {
    const char* record = nullptr;
    if (partialBytes_ > 0 || bytes.size() < sizeof(task_record_head)) {
      const std::size_t headNeeded =
          partialBytes_ < sizeof(task_record_head) ? sizeof(task_record_head) - partialBytes_ : 0;
      const std::size_t headTaken = std::min(headNeeded, bytes.size());
      std::memcpy(partial_.data() + partialBytes_, bytes.data(), headTaken);
      partialBytes_ += headTaken;
      bytes = bytes.subspan(headTaken);
      if (partialBytes_ < sizeof(task_record_head)) return {};
      task_record_head head;
      std::memcpy(&head, partial_.data(), sizeof head);
      const std::size_t size = recordBytes(head.kind);
      if (size == 0) return Failure{"a task record of unknown kind " + std::to_string(head.kind)};
      const std::size_t taken = std::min(size - partialBytes_, bytes.size());
      std::memcpy(partial_.data() + partialBytes_, bytes.data(), taken);
      partialBytes_ += taken;
      bytes = bytes.subspan(taken);
      if (partialBytes_ < size) return {};
      record = partial_.data();
      partialBytes_ = 0;
    } else {
      task_record_head head;
      std::memcpy(&head, bytes.data(), sizeof head);
      const std::size_t size = recordBytes(head.kind);
      if (size == 0) return Failure{"a task record of unknown kind " + std::to_string(head.kind)};
      if (bytes.size() < size) {
        std::memcpy(partial_.data(), bytes.data(), bytes.size());
        partialBytes_ = bytes.size();
        return {};
      }
      record = bytes.data();
      bytes = bytes.subspan(size);
    }
    task_record_head head;
    std::memcpy(&head, record, sizeof head);
    if (head.kind == task_record_thread) {
      thread_record thread;
      std::memcpy(&thread, record, sizeof thread);
      addThread(thread);
    } else {
      process_record process;
      std::memcpy(&process, record, sizeof process);
      addProcess(process,
                 head.kind == task_record_kernel_thread ? record + offsetof(kernel_thread_record, name) : nullptr);
    }
  }
  return {};
}

void TaskTableSnapshot::addProcess(const process_record& record, const char* name) {
  TaskProcess& process = processes_.emplace_back();
  process.pid = static_cast<std::int32_t>(record.head.pid);
  process.owner = record.owner;
  process.flags = record.flags;
  process.startBoottimeNanoseconds = record.start_boottime_ns;
  process.startStack = record.start_stack;
  process.figures = record.figures;
  std::memcpy(process.comm.data(), record.comm, process.comm.size());
  if (name != nullptr) {
    std::array<char, 64>& whole = names_.emplace_back();
    std::memcpy(whole.data(), name, whole.size());
    whole.back() = '\0';
    process.nameIndex = static_cast<std::uint32_t>(names_.size());
  }
  if (processes_.size() > 1 && processes_[processes_.size() - 2].pid >= process.pid) sorted_ = false;
}

void TaskTableSnapshot::fold(TaskProcess& process, const thread_record& record) {
  add(process.figures, record.figures);
  // A leader that has ended leaves the address space to its threads.
  if (!process.hasMemory() && (record.flags & task_flag_memory) != 0) {
    process.figures.anon_pages = record.figures.anon_pages;
    process.figures.swap_pages = record.figures.swap_pages;
    process.flags |= task_flag_memory;
  }
}

void TaskTableSnapshot::addThread(const thread_record& record) {
  // The iterator writes tasks in id order, so a thread's process is nearly always written
  // before it: the last one, or found by a search.
  const auto pid = static_cast<std::int32_t>(record.head.pid);
  TaskProcess* process = !processes_.empty() && processes_.back().pid == pid ? &processes_.back() : nullptr;
  if (process == nullptr && sorted_) process = findMutable(pid);
  if (process != nullptr) {
    fold(*process, record);
  } else {
    waiting_.push_back(record);
  }
}

Result<void> TaskTableSnapshot::finish() {
  if (partialBytes_ != 0) return Failure{"the task table ended inside a record"};
  if (!sorted_) {
    std::sort(processes_.begin(), processes_.end(),
              [](const TaskProcess& a, const TaskProcess& b) { return a.pid < b.pid; });
    sorted_ = true;
  }
  for (const thread_record& thread : waiting_) {
    if (TaskProcess* process = findMutable(static_cast<std::int32_t>(thread.head.pid))) fold(*process, thread);
  }
  waiting_.clear();
  // The room is kept for the next pass, but not the room of a peak long gone: once the
  // processes are a quarter of it, it goes back.
  if (processes_.size() * 4 < processes_.capacity()) processes_.shrink_to_fit();
  if (waiting_.capacity() > 1024) waiting_.shrink_to_fit();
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
  const std::array<char, 64>& whole = names_[process.nameIndex - 1];
  return untilNul(whole.data(), whole.size());
}

}  // namespace tessary::platform::linux_os
