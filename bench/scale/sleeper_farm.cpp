// Keeps N sleeping processes for the scale benchmark: forks them (they share every page with
// the farm, so 20,000 cost little memory), writes one line to stdout once all are there (or
// as many as the system allowed), and ends them all when its stdin closes. Bounded in time:
// after the given seconds it ends anyway, and every child dies with the farm.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tessary-sleeper-farm processes seconds\n");
    return 2;
  }
  const long count = std::atol(argv[1]);
  const unsigned seconds = static_cast<unsigned>(std::atol(argv[2]));
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  alarm(seconds);
  const pid_t farm = getpid();
  std::vector<pid_t> children;
  children.reserve(static_cast<std::size_t>(count));
  for (long i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child < 0) break;  // out of pids or memory: report what there is
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != farm) _exit(0);
      for (;;) pause();
    }
    children.push_back(child);
  }
  std::printf("%zu\n", children.size());
  std::fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  for (const pid_t child : children) kill(child, SIGKILL);
  for (const pid_t child : children) waitpid(child, nullptr, 0);
  return 0;
}
