#include "platform/linux/system_log.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/linux/log_sinks.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanosecondsOf(Clock::time_point time) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// How long the destructor lets the writer finish the queue.
constexpr auto finalFlush = std::chrono::seconds(1);

}  // namespace

struct SystemLog::State {
  struct Entry {
    LogLevel level;
    std::string text;
  };

  explicit State(SystemLogOptions givenOptions)
      : options(std::move(givenOptions)), limiter(options.rateLimit), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    journal =
        makeJournalSink(options.journalSocket, JournalFields{options.subsystem, options.category, options.identifier});
    stream = makeStreamSink(options.streamDescriptor);
  }

  // With `mutex` held.
  void enqueue(LogLevel level, std::string text) {
    if (queue.size() >= options.queueLines) {
      ++pendingDrops;
      ++totalDrops;
      return;
    }
    queue.push_back(Entry{level, std::move(text)});
  }

  void run() {
    pthread_setname_np(pthread_self(), "tessary-log");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      for (const LogRateLimit::Suppressed& suppressed : limiter.takeEnded(nanosecondsOf(Clock::now()))) {
        enqueue(LogLevel::warning, limiter.describe(suppressed));
      }
      if (queue.empty()) {
        drained.notify_all();
        if (stopping) return;
        // Any write wakes the writer, also one the rate limit held back: that may have made
        // the earliest end of an interval come sooner, so it is worked out again each time.
        if (const std::optional<std::uint64_t> end = limiter.nextEnd()) {
          work.wait_until(lock, Clock::time_point(std::chrono::nanoseconds(*end)));
        } else {
          work.wait(lock);
        }
        continue;
      }
      if (stopping && Clock::now() >= stopDeadline) return;
      Entry entry = std::move(queue.front());
      queue.pop_front();
      // Room again: the count of what found the queue full follows exactly the lines that
      // were queued before those.
      if (pendingDrops > 0) {
        queue.push_back(Entry{LogLevel::warning,
                              "Dropped " + std::to_string(pendingDrops) + " log lines: the log was not taking them"});
        pendingDrops = 0;
      }
      writing = true;
      lock.unlock();
      deliver(entry);
      lock.lock();
      writing = false;
    }
  }

  // On the writer thread, without `mutex`.
  void deliver(const Entry& entry) {
    LogSink& primary = journal ? *journal : *stream;
    // A line the journal refuses is kept on the stream rather than lost.
    if (writeOut(primary, entry) == SinkOutcome::failed && &primary != stream.get()) writeOut(*stream, entry);
  }

  SinkOutcome writeOut(LogSink& sink, const Entry& entry) {
    for (;;) {
      const SinkOutcome outcome = sink.send(entry.level, entry.text);
      if (outcome != SinkOutcome::wouldBlock) return outcome;
      if (!awaitRoom(sink.pollDescriptor())) return outcome;
    }
  }

  // Waits until `fd` has room; false once a stop's deadline has passed first.
  bool awaitRoom(int fd) {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard<std::mutex> guard(mutex);
        if (stopping) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(stopDeadline - Clock::now()).count();
          if (left <= 0) return false;
          timeout = static_cast<int>(left);
        }
      }
      pollfd waits[2] = {{fd, POLLOUT, 0}, {wake.get(), POLLIN, 0}};
      if (poll(waits, 2, timeout) < 0) continue;
      if (waits[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!read(wake.get(), &count, sizeof count);
      }
      if (waits[0].revents & (POLLOUT | POLLERR | POLLHUP)) return true;
    }
  }

  const SystemLogOptions options;
  std::unique_ptr<LogSink> journal;  // null where no journal listened at start
  std::unique_ptr<LogSink> stream;
  mutable std::mutex mutex;
  std::condition_variable work;     // to the writer: a line, or the stop
  std::condition_variable drained;  // from the writer: the queue is empty
  std::deque<Entry> queue;
  LogRateLimit limiter;
  std::uint64_t pendingDrops = 0;  // since the last report of them
  std::uint64_t totalDrops = 0;
  bool writing = false;  // the writer holds a line taken from the queue
  bool stopping = false;
  Clock::time_point stopDeadline;
  const system::UniqueFd wake;  // wakes a writer waiting for room, at the stop
  std::thread writer;
};

SystemLog::SystemLog(SystemLogOptions options) : state_(std::make_unique<State>(std::move(options))) {
  state_->writer = std::thread([state = state_.get()] { state->run(); });
}

SystemLog::~SystemLog() {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->stopping = true;
    state_->stopDeadline = Clock::now() + finalFlush;
  }
  state_->work.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  state_->writer.join();
}

void SystemLog::write(LogLevel level, std::string_view kind, std::string_view line) {
  {
    std::lock_guard<std::mutex> guard(state_->mutex);
    LogRateLimit::Verdict verdict = state_->limiter.admit(kind, line, nanosecondsOf(Clock::now()));
    if (verdict.endedBefore) state_->enqueue(LogLevel::warning, state_->limiter.describe(*verdict.endedBefore));
    if (verdict.pass) state_->enqueue(level, std::string(line));
  }
  state_->work.notify_one();
}

bool SystemLog::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->drained.wait_for(lock, limit, [&] { return state_->queue.empty() && !state_->writing; });
}

bool SystemLog::toJournal() const { return state_->journal != nullptr; }

std::uint64_t SystemLog::droppedLines() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->totalDrops;
}

std::unique_ptr<SystemLog> makeSystemLog(const std::string& subsystem, const std::string& category,
                                         const std::string& identifier, const std::string& journalSocket) {
  SystemLogOptions options;
  options.subsystem = subsystem;
  options.category = category;
  options.identifier = identifier;
  options.journalSocket = journalSocket;
  return std::make_unique<SystemLog>(std::move(options));
}

}  // namespace tessary::platform::linux_os
