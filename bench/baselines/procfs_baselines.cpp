#include "procfs_baselines.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

namespace tessary::bench {

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::vector<int> listPids() {
  std::vector<int> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') pids.push_back(std::atoi(entry->d_name));
  }
  closedir(dir);
  return pids;
}

// (b): list, then open, read and close every stat file; nothing else.
double statFloorMicroseconds(std::size_t& processes) {
  const Clock::time_point start = Clock::now();
  const std::vector<int> pids = listPids();
  char path[64];
  char buffer[4096];
  for (int pid : pids) {
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (read(fd, buffer, sizeof buffer) < 0) std::perror("read");
    close(fd);
  }
  processes = pids.size();
  return microsecondsSince(start);
}

// (c): ps with its output in a file, whose lines (less the header) are its process count.
double psMicroseconds(std::size_t& processes) {
  char output[] = "/tmp/tessary-bench-ps-XXXXXX";
  const int fd = mkstemp(output);
  if (fd < 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 1);
  char ps[] = "ps", e[] = "-e", o[] = "-o", format[] = "pid,uid,comm,time,rss";
  char* argv[] = {ps, e, o, format, nullptr};
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  double elapsed = 0;
  if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) == 0) {
    waitpid(pid, nullptr, 0);
    elapsed = microsecondsSince(start);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(fd);
  std::ifstream lines(output);
  std::string line;
  processes = 0;
  while (std::getline(lines, line)) ++processes;
  if (processes > 0) --processes;
  unlink(output);
  return elapsed;
}

}  // namespace tessary::bench
