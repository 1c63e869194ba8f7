/*
 * Gathers samples on a thread of its own, so that a slow service call does not hold up the caller.
 * request wakes the thread, run makes one Delivery through sampleOnce, stores it and writes a byte
 * to wakeFd, and take hands it over. busySince is set from the request until the delivery is
 * stored; it limits the work to one sample at a time and tells stop whether it can join. Sampler
 * and thread share State through a shared_ptr.
 */
#include "top_sampler.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include "client/replies.h"
#include "top_procfs.h"

namespace tessary::cli {
namespace {

// A failure after which the connection is of no more use: the next sample connects again.
bool dropsConnection(client::ClientError error) {
  return error != client::ClientError::timedOut && error != client::ClientError::noData;
}

}  // namespace

std::string wallClock() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// Once the thread runs, helper and version belong to it and are used without the lock. The fields
// from requested on, and wakeFd, are touched under the lock.
struct Sampler::State {
  std::unique_ptr<client::HelperClient> helper;
  std::int64_t version;
  Connect connect;
  std::chrono::milliseconds timeout;
  int wakeFd;
  system::ProcfsRoot proc;

  std::mutex lock;
  std::condition_variable wanted;
  bool requested = false;
  bool stopping = false;
  std::optional<std::chrono::steady_clock::time_point> busySince;
  std::optional<Delivery> delivered;
};

Sampler::Sampler(std::unique_ptr<client::HelperClient> connected, std::int64_t version, Connect connect,
                 std::chrono::milliseconds callTimeout, int wakeFd)
    : state_(std::make_shared<State>()) {
  state_->helper = std::move(connected);
  state_->version = version;
  state_->connect = std::move(connect);
  state_->timeout = callTimeout;
  state_->wakeFd = wakeFd;
  sigset_t all, before;
  // A new thread inherits the signal mask, so blocking the signals around its start leaves them to
  // the other threads; the caller's mask is put back after.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  // The thread holds its own reference to State, which must outlive the Sampler if stop detaches.
  thread_ = std::thread([state = state_] { run(state); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Sampler::~Sampler() { stop(); }

bool Sampler::stop() {
  if (stopped_) return leftRunning_;
  stopped_ = true;
  bool busy = false;
  {
    std::lock_guard guard(state_->lock);
    state_->stopping = true;
    busy = state_->busySince.has_value();
    // No byte for a descriptor that may be closed by the time a late call ends.
    state_->wakeFd = -1;
  }
  state_->wanted.notify_all();
  // A sample in progress may wait long on the service, so the thread is let go. Otherwise it is
  // idle or about to write its byte, and join returns after that write, before the caller can
  // close the descriptor.
  if (busy) {
    thread_.detach();
  } else {
    thread_.join();
  }
  leftRunning_ = busy;
  return leftRunning_;
}

void Sampler::request() {
  {
    std::lock_guard guard(state_->lock);
    // A request during a sample is dropped, not queued.
    if (state_->busySince || state_->requested) return;
    state_->requested = true;
    state_->busySince = std::chrono::steady_clock::now();
  }
  state_->wanted.notify_all();
}

std::optional<Delivery> Sampler::take() {
  std::lock_guard guard(state_->lock);
  std::optional<Delivery> delivery = std::move(state_->delivered);
  // Moving out of an optional leaves it engaged, so it must be cleared or the next take would
  // return an emptied delivery.
  state_->delivered.reset();
  return delivery;
}

std::optional<std::chrono::steady_clock::time_point> Sampler::busySince() const {
  std::lock_guard guard(state_->lock);
  return state_->busySince;
}

void Sampler::run(const std::shared_ptr<State>& state) {
  for (;;) {
    {
      std::unique_lock guard(state->lock);
      state->wanted.wait(guard, [&] { return state->requested || state->stopping; });
      if (state->stopping) return;
      state->requested = false;
    }
    Delivery delivery = sampleOnce(*state);
    int wakeFd = -1;
    {
      std::lock_guard guard(state->lock);
      if (state->stopping) return;
      state->delivered = std::move(delivery);
      state->busySince.reset();
      wakeFd = state->wakeFd;
    }
    const char byte = 1;
    // Written outside the lock and after the delivery is stored, so a reader woken by the byte
    // finds it there.
    if (wakeFd >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(wakeFd, &byte, 1);
    }
  }
}

Delivery Sampler::sampleOnce(State& state) {
  Delivery delivery;
  if (!state.helper) {
    Result<std::unique_ptr<client::HelperClient>, client::Error> connected = state.connect();
    if (!connected) {
      delivery.failure = connected.error();
      return delivery;
    }
    // The helper is kept only once it has told its version; a failure here drops the new
    // connection and the next sample tries again.
    const Result<std::int64_t, client::Error> version = connected.value()->version(state.timeout);
    if (!version) {
      delivery.failure = version.error();
      return delivery;
    }
    state.helper = std::move(connected).value();
    state.version = version.value();
    delivery.reconnected = true;
  }
  client::HelperClient& helper = *state.helper;
  const std::chrono::milliseconds timeout = state.timeout;
  delivery.version = state.version;
  Result<protocol::CounterSnapshot, client::Error> counters = client::counters(helper, timeout);
  if (!counters) {
    if (dropsConnection(counters.error().kind)) state.helper.reset();
    delivery.failure = counters.error();
    return delivery;
  }
  Sample sample;
  sample.counters = std::move(counters).value();
  // The host's files right after the counters, so that both tell of about the same moment.
  sample.host = readHost(state.proc);
  sample.clock = wallClock();
  sample.wallSeconds = static_cast<double>(std::time(nullptr));
  // "energyFrequent": a live view wants fresh samples, which that request asks for.
  Result<protocol::EnergyReport, client::Error> energy = client::energy(helper, true, timeout);
  if (energy) {
    sample.energy = std::move(energy).value();
  } else {
    sample.energyProblem = energy.error().message;
  }
  Result<protocol::HardwareReading, client::Error> hardware = client::hardware(helper, timeout);
  if (hardware) {
    sample.hardware = std::move(hardware).value();
  } else {
    sample.hardwareProblem = hardware.error().message;
  }
  // A connection that failed in the later calls is replaced at the next sample; this one's
  // counters still count.
  if ((!energy && dropsConnection(energy.error().kind)) || (!hardware && dropsConnection(hardware.error().kind))) {
    // Only now, as helper refers to the object that this destroys and the hardware call still
    // needed it.
    state.helper.reset();
  }
  delivery.sample = std::move(sample);
  return delivery;
}

}  // namespace tessary::cli
