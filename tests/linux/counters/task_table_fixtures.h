#pragma once
// Processes in the states the task-table source must read as procfs does, each forked from
// the test and held until the fixture goes out of scope: ready once the state is set up.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessary::testing_fixtures {

// Writes `bytes` to a fresh file under `directory` (on a disk file system: tmpfs counts no
// write bytes) and removes it.
inline bool writeBytes(const std::filesystem::path& directory, std::size_t bytes) {
  const std::filesystem::path file =
      directory / ("tessary-io-" + std::to_string(getpid()) + "-" + std::to_string(gettid()));
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20, 'x');
  bool written = true;
  for (std::size_t done = 0; done < bytes && written; done += block.size()) {
    written = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  written = written && ::fsync(fd) == 0;
  ::close(fd);
  ::unlink(file.c_str());
  return written;
}

// Burns about `milliseconds` of this thread's CPU time.
inline void burnCpu(long milliseconds) {
  timespec start{}, now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  volatile unsigned long spin = 0;
  do {
    for (int i = 0; i < 100000; ++i) spin = spin + 1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000 < milliseconds);
}

// A forked process running `body`, which calls `ready()` once its state is set up and then
// waits to be killed. Killed and reaped in the destructor.
class ForkedFixture {
 public:
  using Body = std::function<void(const std::function<void()>& ready)>;
  explicit ForkedFixture(const Body& body) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = pipe[1];
      body([out] {
        const char byte = 1;
        (void)::write(out, &byte, 1);
      });
      for (;;) ::pause();
    }
    ::close(pipe[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(pipe[0], &byte, 1) == 1;
    ::close(pipe[0]);
  }
  ~ForkedFixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForkedFixture(const ForkedFixture&) = delete;
  ForkedFixture& operator=(const ForkedFixture&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace tessary::testing_fixtures
