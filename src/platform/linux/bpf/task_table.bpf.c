// SPDX-License-Identifier: GPL-2.0
// The kernel side of the task-table process source: a task iterator that writes one record
// per task (bpf_task_records.h), and a tracepoint program that keeps the disk bytes of
// threads that ended, so that a process's own bytes can be told from those the kernel adds
// to it when it reaps a child.
//
// Built against the running kernel's BTF with CO-RE: every field offset is fixed at load
// time. Where kernels differ (the rss counters' layout, the workqueue worker's name) both
// layouts are here and the loader's BTF picks one.
#include "vmlinux.h"

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_helpers.h>
#include <bpf/bpf_tracing.h>

#include "../bpf_task_records.h"

char LICENSE[] SEC("license") = "GPL";

#define PF_EXITING 0x00000004
#define PF_WQ_WORKER 0x00000020
#define PF_KTHREAD 0x00200000
#define MM_ANONPAGES 1
#define MM_SWAPENTS 2
#define MAX_CPUS 1024
#define MAX_PID_NS_LEVEL 32

// Set by the loader before load.
const volatile __u32 possible_cpus = 1;
// The kernel composes a workqueue worker's name from the worker's pool and id (its comm is
// that name cut to 15 bytes); older kernels start from the comm.
const volatile bool worker_name_from_id = false;

// The bytes of a process's threads that ended before its group did, on the leader: the
// leader's task outlives every thread of its group, and its storage goes with it.
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, struct ended_bytes);
} ended_threads SEC(".maps");

// Marks a thread whose bytes are already in `ended_threads`, while it is still on its
// group's thread list, so that a pass does not count it twice.
struct {
  __uint(type, BPF_MAP_TYPE_TASK_STORAGE);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, int);
  __type(value, __u32);
} counted_exit SEC(".maps");

// A one-entry per-CPU array whose per-CPU copies reveal each CPU's per-CPU offset.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64);
} percpu_probe SEC(".maps");

// Each CPU's per-CPU offset, learnt once. Kernel addresses: kept in a map user space does not
// map, never in the records.
struct cpu_offsets {
  __u64 scratch;
  __u64 learnt;
  __u64 offset[MAX_CPUS];
};
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct cpu_offsets);
} offsets SEC(".maps");

// Exits whose bytes could not be kept (no memory for the storage): own bytes are a lower
// bound then.
__u64 lost_exits = 0;

// Kernels before per-CPU rss counters (6.1) keep them as plain atomics.
struct mm_rss_stat___atomic {
  atomic_long_t count[4];
} __attribute__((preserve_access_index));
struct mm_struct___atomic {
  struct mm_rss_stat___atomic rss_stat;
} __attribute__((preserve_access_index));

// offset[cpu] = the address of a per-CPU copy less the per-CPU base pointer the map keeps.
// Arithmetic on map pointers is refused, so the addresses pass through memory as numbers.
static bool learn_offsets(struct cpu_offsets *known) {
  __u32 zero = 0;
  *(volatile __u64 *)&known->scratch = (__u64)(void *)&percpu_probe;
  const __u64 map_address = *(volatile __u64 *)&known->scratch;
  __u64 base = 0;
  if (bpf_probe_read_kernel(&base, sizeof base,
                            (void *)(map_address + bpf_core_field_offset(struct bpf_array, pptrs))) != 0)
    return false;
  for (__u32 cpu = 0; cpu < MAX_CPUS && cpu < possible_cpus; cpu++) {
    void *copy = bpf_map_lookup_percpu_elem(&percpu_probe, &zero, cpu);
    if (!copy) return false;
    *(volatile __u64 *)&known->scratch = (__u64)copy;
    known->offset[cpu] = *(volatile __u64 *)&known->scratch - base;
  }
  known->scratch = 0;
  known->learnt = 1;
  return true;
}

// Kernels from 6.2 cast an address to a typed read-only pointer, whose loads are plain
// (faulting loads read 0) rather than a helper call each: the per-CPU parts of every
// process's counters are the most reads a pass makes. Weak: older kernels read through the
// helper.
extern void *bpf_rdonly_cast(const void *obj, __u32 btf_id) __ksym __weak;

// The sum over CPUs of a per-CPU s32 pair read with plain loads: one 8-byte load where the
// two are adjacent (the counters of one block), read as the kernel's timespec64.tv_sec.
static void sum_percpu_pair_cast(const struct cpu_offsets *known, __u64 first, __u64 second, __s64 *a, __s64 *b) {
  const bool adjacent = second == first + sizeof(__s32);
  const __u32 pair_type = bpf_core_type_id_kernel(struct timespec64);
  const __u32 one_type = bpf_core_type_id_kernel(struct sched_param);
  for (__u32 cpu = 0; cpu < MAX_CPUS && cpu < possible_cpus; cpu++) {
    const __u64 offset = known->offset[cpu];
    if (adjacent) {
      const struct timespec64 *pair = bpf_rdonly_cast((void *)(first + offset), pair_type);
      const __u64 both = (__u64)pair->tv_sec;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      *a += (__s32)(__u32)both;
      *b += (__s32)(__u32)(both >> 32);
#else
      *a += (__s32)(__u32)(both >> 32);
      *b += (__s32)(__u32)both;
#endif
    } else {
      const struct sched_param *one = bpf_rdonly_cast((void *)(first + offset), one_type);
      const struct sched_param *two = bpf_rdonly_cast((void *)(second + offset), one_type);
      *a += one->sched_priority;
      *b += two->sched_priority;
    }
  }
}

// The sum over CPUs of a per-CPU s32 pair at `counters` (two adjacent counters of one block).
static bool sum_percpu_pair(const struct cpu_offsets *known, __u64 first, __u64 second, __s64 *a, __s64 *b) {
  if (bpf_rdonly_cast) {
    sum_percpu_pair_cast(known, first, second, a, b);
    return true;
  }
  const bool adjacent = second == first + sizeof(__s32);
  for (__u32 cpu = 0; cpu < MAX_CPUS && cpu < possible_cpus; cpu++) {
    const __u64 offset = known->offset[cpu];
    __s32 parts[2] = {0, 0};
    if (adjacent) {
      if (bpf_probe_read_kernel(parts, sizeof parts, (void *)(first + offset)) != 0) return false;
    } else {
      if (bpf_probe_read_kernel(&parts[0], sizeof parts[0], (void *)(first + offset)) != 0 ||
          bpf_probe_read_kernel(&parts[1], sizeof parts[1], (void *)(second + offset)) != 0)
        return false;
    }
    *a += parts[0];
    *b += parts[1];
  }
  return true;
}

// Private resident and swapped-out pages of `mm`, as procfs sums them; false if unreadable.
static bool read_memory(struct mm_struct *mm, struct task_figures *figures) {
  __s64 anon = 0, swap = 0;
  if (bpf_core_type_exists(struct mm_rss_stat___atomic)) {
    struct mm_struct___atomic *old = (void *)mm;
    anon = BPF_CORE_READ(old, rss_stat.count[MM_ANONPAGES].counter);
    swap = BPF_CORE_READ(old, rss_stat.count[MM_SWAPENTS].counter);
  } else {
    __u32 zero = 0;
    struct cpu_offsets *known = bpf_map_lookup_elem(&offsets, &zero);
    if (!known) return false;
    if (!known->learnt && !learn_offsets(known)) return false;
    anon = mm->rss_stat[MM_ANONPAGES].count;
    swap = mm->rss_stat[MM_SWAPENTS].count;
    const __u64 first = (__u64)mm->rss_stat[MM_ANONPAGES].counters;
    const __u64 second = (__u64)mm->rss_stat[MM_SWAPENTS].counters;
    // An address space being torn down has its per-CPU parts freed: nothing to add then.
    if (first == 0 || second == 0) return false;
    if (!sum_percpu_pair(known, first, second, &anon, &swap)) return false;
  }
  figures->anon_pages = anon < 0 ? 0 : anon;
  figures->swap_pages = swap < 0 ? 0 : swap;
  return true;
}

// The task's number in the reader's pid namespace; 0 where it has none there. The pid
// structs are read through their BTF pointers (plain loads), the number at a level with one
// read of its (number, namespace) pair: this runs twice for every thread.
static __u32 pid_in_reader_namespace(struct task_struct *task) {
  struct pid *reader_pid = bpf_get_current_task_btf()->thread_pid;
  if (!reader_pid) return 0;
  const unsigned int level = reader_pid->level;
  if (level >= MAX_PID_NS_LEVEL) return 0;
  struct upid reader_number = {}, number = {};
  if (bpf_core_read(&reader_number, sizeof reader_number, &reader_pid->numbers[level]) != 0) return 0;
  struct pid *pid = task->thread_pid;
  if (!pid || pid->level < level) return 0;
  if (bpf_core_read(&number, sizeof number, &pid->numbers[level]) != 0) return 0;
  if (number.ns != reader_number.ns) return 0;
  return (__u32)number.nr;
}

// Whether this thread's bytes were moved into `ended_threads` at its exit.
static bool exit_counted(struct task_struct *task) {
  if (!(task->flags & PF_EXITING)) return false;
  return bpf_task_storage_get(&counted_exit, task, 0, 0) != 0;
}

// The thread's own share of the figures.
static void add_thread(struct task_struct *task, struct task_figures *figures) {
  figures->runtime_ns += task->se.sum_exec_runtime;
  figures->user_ns += task->utime;
  figures->system_ns += task->stime;
  const __u64 read = task->ioac.read_bytes, write = task->ioac.write_bytes;
  figures->read_bytes += read;
  figures->write_bytes += write;
  if (!exit_counted(task)) {
    figures->own_read_bytes += read;
    figures->own_write_bytes += write;
  }
}

static const char rescuer_format[] = "kworker/R-%s";
static const char cpu_pool_format[] = "kworker/%d:%d%s";
static const char unbound_pool_format[] = "kworker/u%d:%d";
static const char dying_name[] = "kworker/dying";
static const char high_priority[] = "H";
static const char no_mark[] = "";
static const char busy_format[] = "%s+%s";
static const char idle_format[] = "%s-%s";

// A workqueue worker's name as the kernel shows it: its id, then "+" and what it runs now or
// "-" and what it ran last.
static void worker_name(struct task_struct *task, struct kthread *thread, char *name, __u32 size) {
  struct worker *worker = BPF_CORE_READ(thread, data);
  if (!worker) return;
  struct worker_pool *pool = BPF_CORE_READ(worker, pool);
  char id[64] = {};
  if (!worker_name_from_id) {
    bpf_probe_read_kernel_str(id, sizeof id, task->comm);
  } else {
    struct workqueue_struct *rescuing = BPF_CORE_READ(worker, rescue_wq);
    const int worker_id = BPF_CORE_READ(worker, id);
    if (rescuing) {
      __u64 args[] = {(__u64)__builtin_preserve_access_index(&rescuing->name)};
      bpf_snprintf(id, sizeof id, rescuer_format, args, sizeof args);
    } else if (pool) {
      const int cpu = BPF_CORE_READ(pool, cpu);
      if (cpu >= 0) {
        const int nice = BPF_CORE_READ(pool, attrs, nice);
        __u64 args[] = {(__u64)cpu, (__u64)worker_id, (__u64)(nice < 0 ? high_priority : no_mark)};
        bpf_snprintf(id, sizeof id, cpu_pool_format, args, sizeof args);
      } else {
        __u64 args[] = {(__u64)BPF_CORE_READ(pool, id), (__u64)worker_id};
        bpf_snprintf(id, sizeof id, unbound_pool_format, args, sizeof args);
      }
    } else {
      bpf_probe_read_kernel_str(id, sizeof id, dying_name);
    }
  }
  char description[32] = {};
  if (pool) bpf_probe_read_kernel_str(description, sizeof description, __builtin_preserve_access_index(&worker->desc));
  if (description[0] == '\0') {
    bpf_probe_read_kernel_str(name, size, id);
    return;
  }
  __u64 args[] = {(__u64)id, (__u64)description};
  bpf_snprintf(name, size, BPF_CORE_READ(worker, current_work) ? busy_format : idle_format, args, sizeof args);
}

// A kernel thread's name as /proc/<pid>/stat shows it.
static void kernel_thread_name(struct task_struct *task, char *name, __u32 size) {
  struct kthread *thread = task->worker_private;
  if (thread && (task->flags & PF_WQ_WORKER)) {
    worker_name(task, thread, name, size);
    if (name[0] != '\0') return;
  }
  char *full = thread ? BPF_CORE_READ(thread, full_name) : 0;
  if (!full || bpf_probe_read_kernel_str(name, size, full) <= 0) bpf_probe_read_kernel_str(name, size, task->comm);
}

// Scratch for the one record being written, beyond the 512-byte stack.
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct kernel_thread_record);
} scratch SEC(".maps");

SEC("iter/task")
int read_task_table(struct bpf_iter__task *ctx) {
  struct seq_file *seq = ctx->meta->seq;
  struct task_struct *task = ctx->task;
  if (!task) return 0;
  const __u32 pid = pid_in_reader_namespace(task);
  struct task_struct *leader = task->group_leader;
  const bool is_leader = leader == task;
  __u32 zero = 0;
  struct kernel_thread_record *record = bpf_map_lookup_elem(&scratch, &zero);
  if (!record || pid == 0) return 0;
  __builtin_memset(record, 0, sizeof *record);

  if (!is_leader) {
    struct thread_record *thread = (void *)record;
    thread->head.kind = task_record_thread;
    thread->head.pid = pid_in_reader_namespace(leader);
    add_thread(task, &thread->figures);
    // A process whose leader has ended has its memory on the threads that remain.
    struct mm_struct *mm = task->mm;
    if (mm && !leader->mm && !(task->flags & PF_KTHREAD) && read_memory(mm, &thread->figures))
      thread->flags |= task_flag_memory;
    bpf_seq_write(seq, thread, sizeof *thread);
    return 0;
  }

  struct process_record *process = &record->process;
  const bool kernel = task->flags & PF_KTHREAD;
  process->head.kind = kernel ? task_record_kernel_thread : task_record_process;
  process->head.pid = pid;
  process->flags = kernel ? task_flag_kernel_thread : 0;
  process->owner = kernel ? 0 : task->real_cred->euid.val;
  process->start_boottime_ns = task->start_boottime;
  bpf_probe_read_kernel(process->comm, sizeof process->comm, task->comm);
  struct signal_struct *signal = task->signal;
  // Tells the reader when the group's last thread record has come, so that it can hand the
  // process over without keeping the others until the pass ends.
  const int threads = signal->nr_threads;
  process->threads = threads > 0 ? (__u32)threads : 1;
  struct task_figures *figures = &process->figures;
  figures->runtime_ns = signal->sum_sched_runtime;
  figures->user_ns = signal->utime;
  figures->system_ns = signal->stime;
  figures->read_bytes = signal->ioac.read_bytes;
  figures->write_bytes = signal->ioac.write_bytes;
  // Looked up for every process: an ended thread's bytes reach the group's account only
  // when it is released, so a zombie's account can hold nothing while its leader holds all.
  struct ended_bytes *ended = bpf_task_storage_get(&ended_threads, task, 0, 0);
  if (ended) {
    figures->own_read_bytes = ended->read_bytes;
    figures->own_write_bytes = ended->write_bytes;
  }
  add_thread(task, figures);
  struct mm_struct *mm = task->mm;
  if (mm && !kernel) {
    process->start_stack = mm->start_stack;
    if (read_memory(mm, figures)) process->flags |= task_flag_memory;
  }
  if (kernel) {
    kernel_thread_name(task, record->name, sizeof record->name);
    bpf_seq_write(seq, record, sizeof *record);
  } else {
    bpf_seq_write(seq, process, sizeof *process);
  }
  return 0;
}

// A thread ends. Unless it is the last of its group and the leader (whose record keeps its
// figures until the group is reaped), its bytes move to `ended_threads` on its leader,
// as the kernel moves them into the group's account, where they mix with reaped children's.
SEC("tp_btf/sched_process_exit")
int BPF_PROG(count_thread_exit, struct task_struct *task) {
  struct task_struct *leader = task->group_leader;
  if (leader == task && task->signal->live.counter == 0) return 0;
  const __u64 read = task->ioac.read_bytes, write = task->ioac.write_bytes;
  // Marked before the bytes are added: a pass in between misses them once, never counts
  // them twice.
  __u32 *mark = bpf_task_storage_get(&counted_exit, task, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!mark) {
    __sync_fetch_and_add(&lost_exits, 1);
    return 0;
  }
  *mark = 1;
  if (read == 0 && write == 0) return 0;
  struct ended_bytes *ended = bpf_task_storage_get(&ended_threads, leader, 0, BPF_LOCAL_STORAGE_GET_F_CREATE);
  if (!ended) {
    __sync_fetch_and_add(&lost_exits, 1);
    return 0;
  }
  __sync_fetch_and_add(&ended->read_bytes, read);
  __sync_fetch_and_add(&ended->write_bytes, write);
  return 0;
}
