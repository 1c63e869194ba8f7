#include "platform/linux/task_table_stream.h"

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

Failure unknownKind(task_u32 kind) { return Failure{"a task record of unknown kind " + std::to_string(kind)}; }

void add(task_figures& into, const task_figures& part) {
  into.runtime_ns += part.runtime_ns;
  into.user_ns += part.user_ns;
  into.system_ns += part.system_ns;
  into.read_bytes += part.read_bytes;
  into.write_bytes += part.write_bytes;
  into.own_read_bytes += part.own_read_bytes;
  into.own_write_bytes += part.own_write_bytes;
}

std::int32_t pidOf(const thread_record& record) { return static_cast<std::int32_t>(record.head.pid); }

// The waiting threads' heap order: the smallest pid on top.
bool laterPid(const thread_record& a, const thread_record& b) { return pidOf(a) > pidOf(b); }

// Room kept from pass to pass, but not the room of a peak long gone: once a pass needs less
// than a quarter of it, it goes back. A little is always kept, so that passes that need
// none and some in turn do not allocate each time.
template <class Vector>
void keepRoomFor(Vector& storage, std::size_t needed) {
  constexpr std::size_t alwaysKept = 64;
  if (storage.capacity() <= alwaysKept || needed * 4 >= storage.capacity()) return;
  needed = std::max(needed, alwaysKept);
  Vector smaller;
  smaller.reserve(needed);
  smaller.assign(storage.begin(), storage.end());
  storage.swap(smaller);
}

}  // namespace

std::string_view TaskProcess::commName() const { return untilNul(comm.data(), comm.size()); }

void TaskTableStream::begin(TaskProcessSink& sink) {
  sink_ = &sink;
  seen_.clear();
  seenSorted_ = true;
  held_.clear();
  waiting_.clear();
  peakHeld_ = peakWaiting_ = 0;
  partialBytes_ = 0;
}

Result<void> TaskTableStream::append(std::span<const char> bytes) {
  // Complete a record the last read cut, then take whole records in place.
  while (!bytes.empty()) {
    task_record_head head;
    if (partialBytes_ > 0 || bytes.size() < sizeof(task_record_head)) {
      const std::size_t headNeeded =
          partialBytes_ < sizeof(task_record_head) ? sizeof(task_record_head) - partialBytes_ : 0;
      const std::size_t headTaken = std::min(headNeeded, bytes.size());
      std::memcpy(partial_.data() + partialBytes_, bytes.data(), headTaken);
      partialBytes_ += headTaken;
      bytes = bytes.subspan(headTaken);
      if (partialBytes_ < sizeof(task_record_head)) return {};
      std::memcpy(&head, partial_.data(), sizeof head);
      const std::size_t size = recordBytes(head.kind);
      if (size == 0) return unknownKind(head.kind);
      const std::size_t taken = std::min(size - partialBytes_, bytes.size());
      std::memcpy(partial_.data() + partialBytes_, bytes.data(), taken);
      partialBytes_ += taken;
      bytes = bytes.subspan(taken);
      if (partialBytes_ < size) return {};
      partialBytes_ = 0;
      takeRecord(partial_.data(), head.kind);
    } else {
      std::memcpy(&head, bytes.data(), sizeof head);
      const std::size_t size = recordBytes(head.kind);
      if (size == 0) return unknownKind(head.kind);
      if (bytes.size() < size) {
        std::memcpy(partial_.data(), bytes.data(), bytes.size());
        partialBytes_ = bytes.size();
        return {};
      }
      takeRecord(bytes.data(), head.kind);
      bytes = bytes.subspan(size);
    }
  }
  return {};
}

void TaskTableStream::takeRecord(const char* record, task_u32 kind) {
  if (kind == task_record_thread) {
    thread_record thread;
    std::memcpy(&thread, record, sizeof thread);
    addThread(thread);
    return;
  }
  process_record process;
  std::memcpy(&process, record, sizeof process);
  // The whole name keeps a NUL within its 64 bytes.
  constexpr std::size_t nameBytes = sizeof(kernel_thread_record::name) - 1;
  addProcess(process, kind == task_record_kernel_thread
                          ? untilNul(record + offsetof(kernel_thread_record, name), nameBytes)
                          : untilNul(process.comm, sizeof process.comm));
}

void TaskTableStream::addProcess(const process_record& record, std::string_view name) {
  TaskProcess process;
  process.pid = static_cast<std::int32_t>(record.head.pid);
  process.owner = record.owner;
  process.flags = record.flags;
  process.startBoottimeNanoseconds = record.start_boottime_ns;
  process.startStack = record.start_stack;
  process.figures = record.figures;
  std::memcpy(process.comm.data(), record.comm, process.comm.size());
  if (!seen_.empty() && seen_.back() >= process.pid) seenSorted_ = false;
  seen_.push_back(process.pid);

  std::uint32_t toCome = record.threads > 1 ? record.threads - 1 : 0;
  // Its threads that came before it, and below it those whose leader passed without them.
  while (!waiting_.empty() && pidOf(waiting_.front()) <= process.pid) {
    std::pop_heap(waiting_.begin(), waiting_.end(), laterPid);
    if (pidOf(waiting_.back()) == process.pid) {
      fold(process, waiting_.back());
      if (toCome > 0) --toCome;
    }
    waiting_.pop_back();
  }
  if (toCome == 0) {
    sink_->take(process, name);
    return;
  }
  const auto at = held_.empty() || held_.back().process.pid < process.pid
                      ? held_.end()
                      : std::lower_bound(held_.begin(), held_.end(), process.pid,
                                         [](const Held& held, std::int32_t pid) { return held.process.pid < pid; });
  Held& held = *held_.emplace(at);
  held.process = process;
  held.threadsToCome = toCome;
  held.nameBytes = static_cast<std::uint32_t>(std::min(name.size(), held.name.size()));
  std::memcpy(held.name.data(), name.data(), held.nameBytes);
  peakHeld_ = std::max(peakHeld_, held_.size());
}

void TaskTableStream::fold(TaskProcess& process, const thread_record& record) {
  add(process.figures, record.figures);
  // A leader that has ended leaves the address space to its threads.
  if (!process.hasMemory() && (record.flags & task_flag_memory) != 0) {
    process.figures.anon_pages = record.figures.anon_pages;
    process.figures.swap_pages = record.figures.swap_pages;
    process.flags |= task_flag_memory;
  }
}

TaskTableStream::Held* TaskTableStream::findHeld(std::int32_t pid) {
  if (held_.empty()) return nullptr;
  // A thread's leader is nearly always the latest process with threads.
  if (held_.back().process.pid == pid) return &held_.back();
  const auto found = std::lower_bound(held_.begin(), held_.end(), pid,
                                      [](const Held& held, std::int32_t id) { return held.process.pid < id; });
  return found != held_.end() && found->process.pid == pid ? &*found : nullptr;
}

void TaskTableStream::addThread(const thread_record& record) {
  Held* held = findHeld(pidOf(record));
  if (held == nullptr) {
    // Its leader comes later (the ids wrapped), or came and was handed over (the thread
    // started since), or never comes; the leaders that follow tell which.
    waiting_.push_back(record);
    std::push_heap(waiting_.begin(), waiting_.end(), laterPid);
    peakWaiting_ = std::max(peakWaiting_, waiting_.size());
    return;
  }
  fold(held->process, record);
  if (--held->threadsToCome > 0) return;
  const std::size_t at = static_cast<std::size_t>(held - held_.data());
  sink_->take(held->process, std::string_view(held->name.data(), held->nameBytes));
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(at));
}

Result<void> TaskTableStream::finish() {
  if (partialBytes_ != 0) {
    abandon();
    return Failure{"the task table ended inside a record"};
  }
  waiting_.clear();
  for (const Held& held : held_) sink_->take(held.process, std::string_view(held.name.data(), held.nameBytes));
  held_.clear();
  if (!seenSorted_) std::sort(seen_.begin(), seen_.end());
  seenSorted_ = true;
  settleRoom();
  return {};
}

void TaskTableStream::abandon() {
  if (!seenSorted_) std::sort(seen_.begin(), seen_.end());
  seenSorted_ = true;
  dropHeld();
  waiting_.clear();
  partialBytes_ = 0;
  settleRoom();
}

// What was held was never handed over: out of the visited ids (both in pid order).
void TaskTableStream::dropHeld() {
  std::size_t kept = 0;
  auto held = held_.begin();
  for (const std::int32_t pid : seen_) {
    while (held != held_.end() && held->process.pid < pid) ++held;
    if (held == held_.end() || held->process.pid != pid) seen_[kept++] = pid;
  }
  seen_.resize(kept);
  held_.clear();
}

void TaskTableStream::settleRoom() {
  keepRoomFor(seen_, seen_.size());
  keepRoomFor(held_, peakHeld_);
  keepRoomFor(waiting_, peakWaiting_);
}

bool TaskTableStream::visited(std::int32_t pid) const { return std::binary_search(seen_.begin(), seen_.end(), pid); }

}  // namespace tessary::platform::linux_os
