#include "sleeper_farm.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "procfs_baselines.h"

extern char** environ;

namespace tessary::bench {

bool pidMaxLeavesRoomFor(long extra) {
  long pidMax = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  if (static_cast<long>(listPids().size()) + extra + 2000 <= pidMax) return true;
  std::printf("== %ld extra processes: skipped, pid_max %ld leaves no room\n", extra, pidMax);
  return false;
}

SleeperFarm::SleeperFarm(const std::string& program, long count, unsigned seconds) {
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0) return;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  std::string programText = program, countText = std::to_string(count), secondsText = std::to_string(seconds);
  char* argv[] = {programText.data(), countText.data(), secondsText.data(), nullptr};
  if (posix_spawn(&pid_, programText.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  stdin_ = input[1];
  // One line once all are there: how many it made.
  char line[32] = {};
  std::size_t got = 0;
  while (pid_ > 0 && got < sizeof line - 1) {
    const ssize_t n = read(output[0], line + got, sizeof line - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (line[got - 1] == '\n') break;
  }
  close(output[0]);
  started_ = std::atol(line);
}

void SleeperFarm::end() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tessary::bench
