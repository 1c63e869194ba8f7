#include "platform/linux/bpf_task_table.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "system/unique_fd.h"

#if TESSARY_HAVE_BPF
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "task_table.skel.h"
#pragma GCC diagnostic pop
#endif

namespace tessary::platform::linux_os {

#if TESSARY_HAVE_BPF
namespace {

std::string errorText(int error) { return std::strerror(error < 0 ? -error : error); }

// libbpf's own messages go nowhere: every failure comes back as a value and is logged once
// by whoever chose the source.
int quiet(libbpf_print_level, const char*, va_list) { return 0; }

struct SkeletonDestroy {
  void operator()(task_table* skeleton) const { task_table::destroy(skeleton); }
};

// Whether the kernel names a workqueue worker from its pool and id (the comm is that name
// cut to 15 bytes) rather than starting from the comm: known by the function that does it.
bool kernelNamesWorkersFromId() {
  btf* kernel = btf__load_vmlinux_btf();
  if (kernel == nullptr) return false;
  const bool found = btf__find_by_name_kind(kernel, "format_worker_id", BTF_KIND_FUNC) >= 0;
  btf__free(kernel);
  return found;
}

}  // namespace

struct TaskTableProgram::Loaded {
  std::unique_ptr<task_table, SkeletonDestroy> skeleton;
  std::array<char, 64 * 1024> buffer{};
};

Result<std::unique_ptr<TaskTableProgram>> TaskTableProgram::load() {
  libbpf_set_print(quiet);
  auto loaded = std::make_unique<Loaded>();
  // The kernel's BTF named as a file: for a type it lacks (the program's guards for other
  // kernels' layouts) libbpf would otherwise search the modules' BTF too, which needs
  // CAP_SYS_ADMIN, and fail the load.
  LIBBPF_OPTS(bpf_object_open_opts, options, .btf_custom_path = "/sys/kernel/btf/vmlinux");
  loaded->skeleton.reset(task_table::open(&options));
  if (!loaded->skeleton) return Failure{"cannot open the task-table program: " + errorText(errno)};
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return Failure{"cannot count the possible CPUs: " + errorText(cpus)};
  if (cpus > 1024) return Failure{"more possible CPUs (" + std::to_string(cpus) + ") than the program reads"};
  loaded->skeleton->rodata->possible_cpus = static_cast<std::uint32_t>(cpus);
  loaded->skeleton->rodata->worker_name_from_id = kernelNamesWorkersFromId();
  if (const int error = task_table::load(loaded->skeleton.get()); error != 0) {
    return Failure{"cannot load the task-table program: " + errorText(error)};
  }
  if (const int error = task_table::attach(loaded->skeleton.get()); error != 0) {
    return Failure{"cannot attach the task-table program: " + errorText(error)};
  }
  std::unique_ptr<TaskTableProgram> program(new TaskTableProgram(std::move(loaded)));
  // A first pass proves the iterator works here before anything relies on it; what it
  // hands over is let go at once.
  struct Discard final : TaskProcessSink {
    void take(const TaskProcess&, std::string_view) override {}
  } discard;
  TaskTableStream probe;
  probe.begin(discard);
  Result<void> read = program->readPass(probe);
  if (read) read = probe.finish();
  if (!read) return read.error();
  return program;
}

Result<void> TaskTableProgram::readPass(TaskTableStream& stream) {
  const system::UniqueFd iterator(bpf_iter_create(bpf_link__fd(loaded_->skeleton->links.read_task_table)));
  if (!iterator) return Failure{"cannot start a pass over the task table: " + errorText(errno)};
  for (;;) {
    const ssize_t got = ::read(iterator.get(), loaded_->buffer.data(), loaded_->buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Failure{"cannot read the task table: " + errorText(errno)};
    }
    if (got == 0) break;
    if (Result<void> added =
            stream.append(std::span<const char>(loaded_->buffer.data(), static_cast<std::size_t>(got)));
        !added) {
      return added.error();
    }
  }
  return {};
}

std::uint64_t TaskTableProgram::lostExits() const { return loaded_->skeleton->bss->lost_exits; }

#else

struct TaskTableProgram::Loaded {};

Result<std::unique_ptr<TaskTableProgram>> TaskTableProgram::load() {
  return Failure{"this build has no task-table program (built without BPF)"};
}

Result<void> TaskTableProgram::readPass(TaskTableStream&) { return Failure{"no task-table program"}; }

std::uint64_t TaskTableProgram::lostExits() const { return 0; }

#endif

TaskTableProgram::TaskTableProgram(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
TaskTableProgram::~TaskTableProgram() = default;

}  // namespace tessary::platform::linux_os
