#pragma once
// The records the kernel task-table program writes, one per task, read back by
// bpf_task_table.cpp. Plain C, shared with the program: every field has a fixed width and the
// structs have no padding, so both compilers lay them out alike.
//
// A pass writes, in thread-id order of the reader's pid namespace, a process record for every
// thread-group leader (a kernel-thread record, which also carries the name, for kernel
// threads) and a thread record for every other thread. A process's threads therefore come
// among other processes' records, mostly after their leader, before it where the ids wrapped.
// Figures of a process are the leader's own plus what its ended threads left in the group;
// the reader adds the thread records to their process, and knows from the process record's
// thread count when the last has come.
#ifdef __bpf__
typedef __u32 task_u32;
typedef __u64 task_u64;
typedef __s64 task_s64;
#else
#include <stdint.h>
typedef uint32_t task_u32;
typedef uint64_t task_u64;
typedef int64_t task_s64;
#endif

enum task_record_kind {
  task_record_process = 1,
  task_record_kernel_thread = 2,
  task_record_thread = 3,
};

enum task_record_flags {
  task_flag_kernel_thread = 1,
  // The record's memory figures are valid: the task has an address space. A process whose
  // leader has ended has none on its leader; one of its thread records carries them.
  task_flag_memory = 2,
};

// Figures that every record carries and that add up over a process's threads.
struct task_figures {
  task_u64 runtime_ns;  // on the CPU, ns (the scheduler's precise account)
  task_u64 user_ns;     // the tick-sampled split, ns, in the same proportion procfs uses
  task_u64 system_ns;
  task_u64 read_bytes;  // what /proc/<pid>/io shows: includes reaped children's
  task_u64 write_bytes;
  task_u64 own_read_bytes;  // the process's own: its threads', live and ended, only
  task_u64 own_write_bytes;
  task_s64 anon_pages;  // private resident pages, the per-CPU parts summed
  task_s64 swap_pages;  // swapped-out pages
};

struct task_record_head {
  task_u32 kind;
  task_u32 pid;  // the process's id in the reader's pid namespace (a thread's: its group's)
};

struct process_record {
  struct task_record_head head;
  task_u32 owner;  // effective uid of the objective credentials: the /proc/<pid> owner
  task_u32 flags;
  task_u64 start_boottime_ns;
  task_u64 start_stack;  // where the stack began; 0 without an address space
  struct task_figures figures;
  char comm[16];
  // The group's threads, the leader included, when the record was written: as many records
  // of the group as the pass will show, unless threads start or end meanwhile.
  task_u32 threads;
  task_u32 reserved;
};

struct kernel_thread_record {
  struct process_record process;
  char name[64];  // the whole name as /proc/<pid>/stat shows it
};

struct thread_record {
  struct task_record_head head;
  task_u32 flags;
  task_u32 reserved;
  struct task_figures figures;
};

struct ended_bytes {
  task_u64 read_bytes;
  task_u64 write_bytes;
};

// Both compilers must see the same sizes: a field added without its pair would leave padding
// that one side lays out otherwise.
#ifdef __cplusplus
#define TASK_RECORD_SIZE(type, bytes) static_assert(sizeof(type) == (bytes), #type " has padding")
#else
#define TASK_RECORD_SIZE(type, bytes) _Static_assert(sizeof(type) == (bytes), #type " has padding")
#endif
TASK_RECORD_SIZE(struct task_figures, 72);
TASK_RECORD_SIZE(struct task_record_head, 8);
TASK_RECORD_SIZE(struct process_record, 128);
TASK_RECORD_SIZE(struct kernel_thread_record, 192);
TASK_RECORD_SIZE(struct thread_record, 88);
TASK_RECORD_SIZE(struct ended_bytes, 16);
#undef TASK_RECORD_SIZE
