#include "password_check.h"

#include <utility>

namespace tessary::exporter {

PasswordCheck::PasswordCheck(const BasicAuth& users)
    : users_(users), thread_([this](std::stop_token stop) { run(stop); }) {}

PasswordCheck::~PasswordCheck() { stop(); }

bool PasswordCheck::tryStart(std::string user, std::string password, const std::function<void()>& starting, Done done) {
  std::lock_guard lock(mutex_);
  if (stopped_ || job_) return false;
  starting();
  job_ = Job{std::move(user), std::move(password), std::move(done)};
  changed_.notify_one();
  return true;
}

void PasswordCheck::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void PasswordCheck::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // A job taken before the stop still runs, so that its `done` is always called.
    changed_.wait(lock, stop, [&] { return job_.has_value(); });
    if (!job_) return;
    Job& job = *job_;
    lock.unlock();
    const bool accepted = users_.verified(job.user, job.password);
    job.done(accepted);
    lock.lock();
    job_.reset();
  }
}

}  // namespace tessary::exporter
