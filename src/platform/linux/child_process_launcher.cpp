#include "platform/linux/child_process_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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
#include <thread>

namespace tessary::platform::linux_os {
namespace {

constexpr std::size_t readChunkBytes = 64 * 1024;

std::string describeError(int error) { return std::strerror(error); }

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A descriptor closed on every path unless handed over.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class LinuxChild final : public SupervisedChild, public std::enable_shared_from_this<LinuxChild> {
 public:
  LinuxChild(Runtime& runtime, pid_t pid, UniqueFd pidfd, UniqueFd output,
             ChildDescription description)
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
    pipe_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& error,
                                                                              std::size_t count) {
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

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actionsMade = false;
  bool attributesMade = false;
  ~SpawnSetup() {
    if (actionsMade) posix_spawn_file_actions_destroy(&actions);
    if (attributesMade) posix_spawnattr_destroy(&attributes);
  }
};

class LinuxChildProcessLauncher final : public ChildProcessLauncher {
 public:
  LinuxChildProcessLauncher() : runtime_(std::make_unique<Runtime>()) {}

  LaunchResult launch(ChildDescription description) override {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return failure(errno);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return failure(errno);

    SpawnSetup setup;
    int error = posix_spawn_file_actions_init(&setup.actions);
    if (error != 0) return failure(error);
    setup.actionsMade = true;
    error = posix_spawnattr_init(&setup.attributes);
    if (error != 0) return failure(error);
    setup.attributesMade = true;

    // dup2 clears close-on-exec on the copy; closefrom drops anything else the daemon holds,
    // whether or not it was opened close-on-exec.
    if ((error = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0 ||
        (error = posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), STDOUT_FILENO)) != 0 ||
        (error = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0)) != 0 ||
        (error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
      return failure(error);
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if ((error = posix_spawnattr_setsigdefault(&setup.attributes, &all)) != 0 ||
        (error = posix_spawnattr_setsigmask(&setup.attributes, &none)) != 0 ||
        (error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)) != 0) {
      return failure(error);
    }

    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(description.arguments.size() + 1);
    argumentStorage.push_back(description.executable);
    for (const std::string& argument : description.arguments) argumentStorage.push_back(argument);
    std::vector<char*> argv;
    for (std::string& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    static constexpr std::array<const char*, 3> environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C",
                                                               nullptr};

    pid_t pid = 0;
    error = posix_spawn(&pid, description.executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                        const_cast<char* const*>(environment.data()));
    if (error != 0) return failure(error);
    writeEnd.reset();

    UniqueFd pidfd(pidfdOpen(pid));
    if (pidfd.get() < 0) {
      const int openError = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return failure(openError);
    }
    ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);

    auto child = std::make_shared<LinuxChild>(*runtime_, pid, std::move(pidfd), std::move(readEnd),
                                              std::move(description));
    asio::post(runtime_->context(), [child] { child->watch(); });
    return LaunchResult(child);
  }

 private:
  static LaunchResult failure(int error) { return Failure{describeError(error)}; }

  std::unique_ptr<Runtime> runtime_;
};

}  // namespace

std::unique_ptr<ChildProcessLauncher> makeChildProcessLauncher() {
  return std::make_unique<LinuxChildProcessLauncher>();
}

}  // namespace tessary::platform::linux_os
