#include "platform/linux/child_process_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;

std::string describeError(int error) { return std::strerror(error); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The thread on which every child's pipe and pidfd are watched. Stopping it drops the
// pending waits, and with them the children that only those waits still held.
class Runtime {
 public:
  Runtime() : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}
  ~Runtime() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  asio::io_context& context() { return context_; }
  std::thread::id threadId() const { return thread_.get_id(); }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class LinuxChild final : public SupervisedChild, public std::enable_shared_from_this<LinuxChild> {
 public:
  LinuxChild(Runtime& runtime, pid_t pid, system::UniqueFd pidfd, system::UniqueFd output, ChildDescription description)
      : runtime_(runtime),
        pid_(pid),
        pidfdNumber_(pidfd.get()),
        pidfd_(runtime.context(), pidfd.release()),
        pipe_(runtime.context(), output.release()),
        description_(std::move(description)) {}

  ~LinuxChild() override {
    // Only when the launcher goes away first: the child must not linger as a zombie.
    if (!reaped_) {
      pidfdSendSignal(pidfdNumber_, SIGKILL);
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(pidfdNumber_), &info, WEXITED);
    }
  }

  void watch() {
    readMore();
    pidfd_.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const std::error_code& error) { self->ended(error); });
  }

  std::int32_t processIdentifier() const override { return pid_; }
  void sendSignal(int signal) override { pidfdSendSignal(pidfdNumber_, signal); }
  void terminate() override { sendSignal(SIGTERM); }
  void stopReading() override {
    reading_.store(false);
    asio::post(runtime_.context(), [self = shared_from_this()] {
      std::error_code ignored;
      self->pipe_.close(ignored);
    });
  }

 private:
  void readMore() {
    pipe_.async_read_some(asio::buffer(buffer_),
                          [self = shared_from_this()](const std::error_code& error, std::size_t count) {
                            if (error || count == 0 || !self->reading_.load()) return;  // end of stream, or stopped
                            if (self->description_.onOutput) {
                              self->description_.onOutput(Bytes(self->buffer_.begin(), self->buffer_.begin() + count));
                            }
                            if (self->reading_.load()) self->readMore();
                          });
  }

  void ended(const std::error_code& error) {
    if (error) return;  // the launcher is shutting down
    siginfo_t info{};
    ChildTermination how;
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfdNumber_), &info, WEXITED) == 0) {
      reaped_ = true;
      if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        how = ChildTermination{ChildTermination::Reason::uncaughtSignal, info.si_status};
      } else {
        how = ChildTermination{ChildTermination::Reason::exit, info.si_status};
      }
    } else {
      // Reaped by someone else: the status is lost.
      reaped_ = true;
      how = ChildTermination{ChildTermination::Reason::exit, -1};
    }
    if (description_.onExit) description_.onExit(*this, how);
  }

  Runtime& runtime_;
  const pid_t pid_;
  const int pidfdNumber_;  // stays open as long as `pidfd_`, which this object owns
  asio::posix::stream_descriptor pidfd_;
  asio::posix::stream_descriptor pipe_;
  const ChildDescription description_;
  std::array<std::uint8_t, readChunkBytes> buffer_{};
  std::atomic<bool> reading_{true};
  bool reaped_ = false;
};

// Makes `fd` the descriptor `target`, open across exec.
bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // dup2 onto itself keeps close-on-exec
  return ::dup2(fd, target) == target;
}

// Sends errno to the parent and ends the child.
[[noreturn]] void reportAndExit(int reportFd) {
  const int error = errno;
  const ssize_t ignored = ::write(reportFd, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

// The child's side of a launch, between fork and exec. The other threads of the daemon may
// have held locks at the fork, so only async-signal-safe calls happen here, on memory made
// before the fork. On failure the error number goes to `reportFd` and the child exits.
[[noreturn]] void becomeChild(pid_t parent, int outputFd, int reportFd, const char* executable, char* const* argv,
                              char* const* environment) {
  auto fail = [reportFd] { reportAndExit(reportFd); };
  // The child must not outlive the daemon, even one killed by SIGKILL. The signal is tied to
  // the thread that forked, which is the launcher's own and lives as long as the launcher.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
  // A parent that died before the prctl sends nothing: the child is then already orphaned.
  if (::getppid() != parent) ::_exit(127);

  const int nullInput = ::open("/dev/null", O_RDONLY);
  const int nullOutput = ::open("/dev/null", O_WRONLY);
  if (nullInput < 0 || nullOutput < 0) fail();
  // Standard output first: the null descriptors are at 3 or above, the pipe's end may not be.
  if (!place(outputFd, STDOUT_FILENO) || !place(nullInput, STDIN_FILENO) || !place(nullOutput, STDERR_FILENO)) fail();
  // Everything else the daemon holds closes at exec, whether or not it was opened
  // close-on-exec; the report pipe stays open until then.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail();

  // Default dispositions (an ignored SIGPIPE would pass through exec) and an empty mask.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);  // 9, 19 refuse: fine
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();

  ::execve(executable, argv, environment);
  reportAndExit(reportFd);
}

// Starts the child with its standard output on `outputFd`. Gives its pid, or -1 with errno.
// fork and exec rather than posix_spawn: the parent-death signal has to be set in the child
// before exec, and posix_spawn runs nothing of the caller's there.
pid_t forkAndExec(int outputFd, const char* executable, char* const* argv, char* const* environment) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  system::UniqueFd reportRead(report[0]);
  system::UniqueFd reportWrite(report[1]);

  // No handler of the daemon's may run in the child before its dispositions are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeChild(parent, outputFd, reportWrite.get(), executable, argv, environment);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    errno = forkError;
    return -1;
  }

  // The report pipe closes at a successful exec, or carries the error number of a failure.
  reportWrite.reset();
  int childError = 0;
  ssize_t count;
  do {
    count = ::read(reportRead.get(), &childError, sizeof childError);
  } while (count < 0 && errno == EINTR);
  if (count == 0) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = count == static_cast<ssize_t>(sizeof childError) ? childError : ECHILD;
  return -1;
}

class LinuxChildProcessLauncher final : public ChildProcessLauncher {
 public:
  LinuxChildProcessLauncher() : runtime_(std::make_unique<Runtime>()), spawner_(std::make_unique<Runtime>()) {}

  LaunchResult launch(ChildDescription description) override {
    // Every child is forked by the spawner thread, whichever thread asks: a parent-death
    // signal follows the forking thread, and a pool thread that ended would take the child
    // with it. The spawner runs nothing else, so waiting for it cannot deadlock.
    if (std::this_thread::get_id() == spawner_->threadId()) return launchHere(std::move(description));
    std::packaged_task<LaunchResult()> task([this, &description] { return launchHere(std::move(description)); });
    std::future<LaunchResult> result = task.get_future();
    asio::post(spawner_->context(), [&task] { task(); });
    return result.get();
  }

 private:
  LaunchResult launchHere(ChildDescription description) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failure(errno);
    system::UniqueFd readEnd(ends[0]);
    system::UniqueFd writeEnd(ends[1]);
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return failure(errno);

    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(description.arguments.size() + 1);
    argumentStorage.push_back(description.executable);
    for (const std::string& argument : description.arguments) argumentStorage.push_back(argument);
    std::vector<char*> argv;
    for (std::string& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    static constexpr std::array<const char*, 3> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C",
                                                               nullptr};

    const pid_t pid = forkAndExec(writeEnd.get(), description.executable.c_str(), argv.data(),
                                  const_cast<char* const*>(environment.data()));
    if (pid < 0) return failure(errno);
    writeEnd.reset();

    system::UniqueFd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0) {
      const int openError = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return failure(openError);
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

    auto child =
        std::make_shared<LinuxChild>(*runtime_, pid, std::move(pidfd), std::move(readEnd), std::move(description));
    asio::post(runtime_->context(), [child] { child->watch(); });
    return LaunchResult(child);
  }

  static LaunchResult failure(int error) { return Failure{describeError(error)}; }

  std::unique_ptr<Runtime> runtime_;
  // Declared last, so it stops first: no fork runs while the watching thread goes.
  std::unique_ptr<Runtime> spawner_;
};

}  // namespace

std::unique_ptr<ChildProcessLauncher> makeChildProcessLauncher() {
  return std::make_unique<LinuxChildProcessLauncher>();
}

}  // namespace tessary::platform::linux_os
