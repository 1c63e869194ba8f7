#include "counters/name_resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/utf8_text.h"

namespace tessary::counters {
namespace {

NameResolver::Outcome readIdentity(platform::ProcessNameReader& reader, const NameResolver::Request& request) {
  NameResolver::Outcome outcome{request.key, request.programMark, NameResolver::Status::failed, {}};
  const Result<std::string> field = reader.registeredName(request.key.id, request.startTicks);
  if (!field) return outcome;
  outcome.status = NameResolver::Status::named;
  const std::string name = utf8Decoded(untilNul(field.value()));
  std::optional<std::string> executableName;
  if (name.size() >= possiblyCutNameBytes) {
    const Result<std::string> path = reader.executablePath(request.key.id, request.startTicks);
    if (path) executableName = executableNameExtending(path.value(), name);
  }
  outcome.identity = Identity(name, executableName);
  return outcome;
}

}  // namespace

// Everything the reading threads touch. They share its ownership, so that a thread that comes
// back from the kernel after the resolver is gone finds it still there, sees `stopping` and ends.
struct NameResolver::State {
  struct Read {
    Request request;
    std::uint64_t startedAt = 0;
    bool givenUp = false;
  };

  State(std::shared_ptr<platform::ProcessNameReader> reader, platform::ThreadLauncher& launcher,
        const platform::Uptime& uptime, Limits limits)
      : reader(std::move(reader)), launcher(launcher), uptime(uptime), limits(limits) {}

  const std::shared_ptr<platform::ProcessNameReader> reader;
  platform::ThreadLauncher& launcher;  // only while the resolver lives
  const platform::Uptime& uptime;      // only while the resolver lives
  const Limits limits;

  mutable std::mutex mutex;
  std::condition_variable work;                         // something queued, or stopping
  std::condition_variable quiet;                        // the reads waited for came back, or a thread ended
  std::map<std::uint32_t, std::deque<Request>> queues;  // by owner
  std::uint32_t lastOwnerServed = 0;
  std::size_t queued = 0;
  std::unordered_map<ProcessKey, std::uint32_t, ProcessKeyHash> pending;  // queued or being read in time, to owner
  std::unordered_set<ProcessKey, ProcessKeyHash> awaited;                 // by the sample waiting, of those pending
  std::list<Read> reading;
  std::vector<Outcome> outcomes;
  std::size_t running = 0;                            // threads, stuck ones included
  std::size_t stuck = 0;                              // threads whose read was given up and has not come back
  std::map<std::uint32_t, std::size_t> stuckByOwner;  // those threads by whose process holds them
  bool stopping = false;
  Counts counts;

  std::size_t liveThreads() const { return running - stuck; }
  // An owner whose processes hold threads stuck is served no more until one comes back: one
  // user can take at most `stuckPerOwner` threads out of the pool.
  bool paused(std::uint32_t owner) const {
    const auto found = stuckByOwner.find(owner);
    return found != stuckByOwner.end() && found->second >= limits.stuckPerOwner;
  }
  bool servable() const {
    return std::any_of(queues.begin(), queues.end(), [&](const auto& queue) { return !paused(queue.first); });
  }
  // The next owner after the one served last, in user-id order, wrapping round; paused
  // owners are passed over. Only when `servable()`.
  Request popNext() {
    auto queue = queues.upper_bound(lastOwnerServed);
    for (;; ++queue) {
      if (queue == queues.end()) queue = queues.begin();
      if (!paused(queue->first)) break;
    }
    lastOwnerServed = queue->first;
    Request request = queue->second.front();
    queue->second.pop_front();
    if (queue->second.empty()) queues.erase(queue);
    --queued;
    return request;
  }

  // Called with `mutex` held: tops the live threads up to the limit while there is work.
  void ensureThreads(const std::shared_ptr<State>& self) {
    while (!stopping && liveThreads() < limits.threads && running < limits.maximumThreads && servable()) {
      ++running;
      const bool started = launcher.launch({.label = "TessaryHelper.names", .qos = platform::QualityOfService::utility},
                                           [self] { self->serve(); });
      if (!started) {
        --running;
        return;
      }
    }
  }

  // One reading thread: takes requests until stopping, or until it is one too many (a stuck
  // thread that came back after its replacement was started).
  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [&] { return stopping || servable() || liveThreads() > limits.threads; });
      if (stopping || liveThreads() > limits.threads) break;
      const auto read = reading.insert(reading.end(), Read{popNext(), uptime.now(), false});
      lock.unlock();
      Outcome outcome = readIdentity(*reader, read->request);
      lock.lock();
      if (read->givenUp) {
        // Its outcome went out as overdue; this one is dropped. Its owner is served again.
        --stuck;
        if (--stuckByOwner[read->request.ownerUserID] == 0) stuckByOwner.erase(read->request.ownerUserID);
        work.notify_all();
      } else {
        pending.erase(read->request.key);
        if (awaited.erase(read->request.key) != 0 && awaited.empty()) quiet.notify_all();
        outcomes.push_back(std::move(outcome));
        ++counts.reads;
      }
      reading.erase(read);
    }
    --running;
    quiet.notify_all();
  }
};

NameResolver::NameResolver(std::shared_ptr<platform::ProcessNameReader> reader, platform::ThreadLauncher& launcher,
                           const platform::Uptime& uptime, Limits limits)
    : state_(std::make_shared<State>(std::move(reader), launcher, uptime, limits)) {}

NameResolver::NameResolver(std::shared_ptr<platform::ProcessNameReader> reader, platform::ThreadLauncher& launcher,
                           const platform::Uptime& uptime)
    : NameResolver(std::move(reader), launcher, uptime, Limits{}) {}

NameResolver::~NameResolver() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->queues.clear();
  state_->queued = 0;
  state_->work.notify_all();
  state_->quiet.wait_for(lock, std::chrono::nanoseconds(state_->limits.readDeadlineNanoseconds),
                         [&] { return state_->liveThreads() == 0; });
}

bool NameResolver::wantsLongName(std::string_view comm) const { return state_->reader->mayHaveLongerName(comm); }

bool NameResolver::submit(const Request& request) {
  State& state = *state_;
  std::lock_guard guard(state.mutex);
  if (state.stopping || state.pending.count(request.key) != 0) return false;
  auto queue = state.queues.find(request.ownerUserID);
  const std::size_t ownerQueued = queue == state.queues.end() ? 0 : queue->second.size();
  if (state.queued >= state.limits.queueCapacity || ownerQueued >= state.limits.perOwnerCapacity) {
    ++state.counts.refused;
    return false;
  }
  if (queue == state.queues.end()) queue = state.queues.emplace(request.ownerUserID, std::deque<Request>()).first;
  queue->second.push_back(request);
  state.pending.emplace(request.key, request.ownerUserID);
  ++state.queued;
  state.ensureThreads(state_);
  state.work.notify_one();
  return true;
}

std::vector<NameResolver::Outcome> NameResolver::collect() {
  State& state = *state_;
  std::lock_guard guard(state.mutex);
  const std::uint64_t now = state.uptime.now();
  for (State::Read& read : state.reading) {
    if (read.givenUp || now - read.startedAt < state.limits.readDeadlineNanoseconds) continue;
    // The thread stays in its read; the instance may be asked for again once the caller's
    // pause is over, and a new thread reads in its place.
    read.givenUp = true;
    ++state.stuck;
    ++state.stuckByOwner[read.request.ownerUserID];
    state.pending.erase(read.request.key);
    state.outcomes.push_back(Outcome{read.request.key, read.request.programMark, Status::overdue, {}});
    ++state.counts.overdue;
  }
  state.ensureThreads(state_);
  return std::exchange(state.outcomes, {});
}

bool NameResolver::awaitNames(const std::vector<ProcessKey>& keys) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  // Each read that comes back takes its instance off this set, so that waking costs nothing
  // however many names the sample waits for.
  state.awaited.clear();
  for (const ProcessKey& key : keys) {
    const auto found = state.pending.find(key);
    if (found != state.pending.end() && !state.paused(found->second)) state.awaited.insert(key);
  }
  const bool settled = state.quiet.wait_for(lock, state.limits.sampleWait,
                                            [&] { return state.awaited.empty() || state.liveThreads() == 0; });
  state.awaited.clear();
  if (!settled) ++state.counts.waitsRunOut;
  return settled;
}

NameResolver::Counts NameResolver::counts() const {
  std::lock_guard guard(state_->mutex);
  Counts counts = state_->counts;
  counts.threads = state_->running;
  counts.stuck = state_->stuck;
  counts.queued = state_->queued;
  counts.reading = state_->reading.size() - state_->stuck;
  return counts;
}

}  // namespace tessary::counters
