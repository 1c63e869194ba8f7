#pragma once
// The kernel task-table program (bpf/task_table.bpf.c), loaded and attached once: a task
// iterator read in one pass per sample, and the two tracepoint programs that keep ended
// threads' disk bytes from the moment they are attached. Loading needs CAP_BPF with
// CAP_PERFMON (or CAP_SYS_ADMIN) in the initial user namespace, a kernel with BTF and the
// features the program uses (6.1 on); every way it can fail is a Failure, never a crash.
#include <cstdint>
#include <memory>

#include "base/result.h"
#include "platform/linux/task_table_snapshot.h"
#include "platform/linux/task_table_stream.h"

namespace tessary::platform::linux_os {

// One pass over the task table; the seam the process source reads through. Every byte the
// pass writes goes to `stream`, begun by the caller and finished by it, read by read: the
// stream hands processes over while the pass goes on. Fails when a read fails or the stream
// refuses what it read.
class TaskTableReader {
 public:
  virtual ~TaskTableReader() = default;
  virtual Result<void> readPass(TaskTableStream& stream) = 0;
};

class TaskTableProgram final : public TaskTableReader {
 public:
  static Result<std::unique_ptr<TaskTableProgram>> load();
  ~TaskTableProgram() override;

  Result<void> readPass(TaskTableStream& stream) override;
  // Thread exits whose bytes could not be kept (the table was full); 0 in the normal case.
  std::uint64_t lostExits() const;

 private:
  struct Loaded;
  explicit TaskTableProgram(std::unique_ptr<Loaded> loaded);
  std::unique_ptr<Loaded> loaded_;
};

}  // namespace tessary::platform::linux_os
