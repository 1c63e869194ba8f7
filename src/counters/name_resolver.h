#pragma once
// Reads long process names away from the sample. A process's long name lies in its own
// memory, and the read waits for the process's memory-map lock, which any user can keep busy
// for their own processes; such a read cannot be interrupted. So the sample never makes it:
// it shows what it has (the name it cached, or the command name that the usage read gives
// without that lock) and hands the instance to this resolver, whose results later samples
// take up.
//
// Bounded in every dimension a user controls: a fixed number of reading threads; one queue
// per owner, each capped, served round-robin, so one user's processes cannot hold another's
// back by more than one read per turn; at most one request per instance queued or being read;
// a deadline per read, after which the read is given up (its late result dropped) and its
// thread, which may stay stuck in the kernel, is replaced, up to a fixed number of threads in
// all, while the owner of the process that holds it is served no more until it comes back.
// Once every thread is stuck, reads wait in the bounded queues and samples go on with the
// names they have.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "counters/identity.h"
#include "platform/process_name_reader.h"
#include "platform/thread_launcher.h"
#include "platform/uptime.h"

namespace tessary::counters {

class NameResolver {
 public:
  struct Limits {
    // Reading at once. Two: a cold start names a few thousand processes in a few tens of
    // milliseconds, and one read stuck until its deadline leaves the other going.
    std::size_t threads = 2;
    // Threads in all, those given up as stuck included: beyond this nothing is replaced.
    std::size_t maximumThreads = 8;
    // An owner whose processes hold this many threads stuck has its queue paused until one
    // comes back, so that one user cannot use up the replacements: reaching the limit above
    // takes six users.
    std::size_t stuckPerOwner = 1;
    // Requests queued, in all and per owner: a few hundred KiB at most.
    std::size_t queueCapacity = 4'096;
    std::size_t perOwnerCapacity = 1'024;
    // A read of a few KiB takes microseconds, milliseconds when its pages must come back from
    // swap; one past this is waiting on the process's lock.
    std::uint64_t readDeadlineNanoseconds = 250'000'000;
    // How long a sample that asked for names waits for them before it is answered: long
    // enough for a cold start's reads, short against the sample itself.
    std::chrono::nanoseconds sampleWait = std::chrono::milliseconds(20);
  };

  struct Request {
    ProcessKey key;
    std::uint64_t startTicks = 0;   // as the usage record gives it, for the reader
    std::uint64_t programMark = 0;  // handed back with the outcome
    std::uint32_t ownerUserID = 0;  // whose queue it waits in
  };

  enum class Status {
    named,   // `identity` holds the long name; an empty name: the command name is all of it
    failed,  // the instance has ended or cannot be read
    overdue  // given up at its deadline
  };
  struct Outcome {
    ProcessKey key;
    std::uint64_t programMark = 0;
    Status status = Status::failed;
    Identity identity;
  };

  struct Counts {
    std::uint64_t reads = 0;        // finished in time
    std::uint64_t overdue = 0;      // given up
    std::uint64_t refused = 0;      // requests turned away by a full queue
    std::uint64_t waitsRunOut = 0;  // samples that waited for names as long as they may
    std::size_t threads = 0;        // running, stuck ones included
    std::size_t stuck = 0;
    std::size_t queued = 0;
    std::size_t reading = 0;  // reads under way in time
  };

  // `uptime` times the reads; it and `launcher` must outlive this object, the threads share
  // the ownership of the rest.
  NameResolver(std::shared_ptr<platform::ProcessNameReader> reader, platform::ThreadLauncher& launcher,
               const platform::Uptime& uptime, Limits limits);
  NameResolver(std::shared_ptr<platform::ProcessNameReader> reader, platform::ThreadLauncher& launcher,
               const platform::Uptime& uptime);
  // Waits for the reads under way at most one deadline; threads still in the kernel then are
  // left to finish on their own.
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // Whether an instance whose record shows this command name and no registered name has a
  // long name to read.
  bool wantsLongName(std::string_view comm) const;

  // Queues a read. False when it is not queued now: the instance is already queued or being
  // read, or its owner's queue or the whole queue is full. The caller asks again later.
  bool submit(const Request& request);

  // The outcomes since the last call, in the order they came. Reads past their deadline are
  // given up here: each yields an `overdue` outcome, and its thread is replaced while the
  // threads stay within the limit.
  std::vector<Outcome> collect();

  // Waits at most `Limits::sampleWait` until none of `keys` is queued or being read in time
  // (those of a paused owner aside), or no thread is left to read. True when that came before
  // the wait ran out. The reads of other instances, however slow, do not hold it.
  bool awaitNames(const std::vector<ProcessKey>& keys);

  Counts counts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessary::counters
