// A stand-in for the service manager's control tool, for machines without one. It takes only
// "bootout system/<label>" and stops that service:
//   - where systemd runs, it disables the unit <label>.service and stops it
//     (systemctl disable --now);
//   - otherwise it boots out the job its supervisor registered (see job_table.h): the daemon
//     gets SIGTERM, and SIGKILL if it has not ended in 5 s; the job's entry goes once it has
//     ended. Exit status 0 only then: a job it could not stop (a signal refused) is 1.
// Every run is recorded first, also a refused one.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "job_table.h"

extern char** environ;

#include "system/unique_fd.h"

namespace tessary::launchctl {
namespace {

constexpr int usageStatus = 2;
constexpr int noSuchServiceStatus = 3;
constexpr int failureStatus = 1;
constexpr int stopTimeoutMilliseconds = 5000;

int usage() {
  std::fputs("Usage: launchctl bootout system/<label>\n", stderr);
  return usageStatus;
}

// Runs systemctl with the arguments and returns its exit status (or failureStatus).
int systemctl(const std::vector<std::string>& arguments) {
  std::vector<char*> argv{const_cast<char*>("systemctl")};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  if (const int error = posix_spawnp(&child, "systemctl", nullptr, nullptr, argv.data(), environ)) {
    std::fprintf(stderr, "launchctl: cannot run systemctl: %s\n", std::strerror(error));
    return failureStatus;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return failureStatus;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : failureStatus;
}

int bootoutWithSystemd(const std::string& label) {
  // One call disables the unit (its symbolic links go, so nothing starts it at boot) and then
  // queues its stop. --no-block: the stop ends the unit's whole control group, which holds
  // this process when the daemon itself started it. The unit file stays with its package;
  // its ConditionPathExists on the removed executable keeps any later start from running.
  return systemctl({"disable", "--now", "--no-block", "--quiet", label + ".service"});
}

bool signalled(int pidfd, int signal) { return syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

// Waits up to the stop timeout for the pinned process to end.
bool ended(int pidfd) {
  pollfd end{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&end, 1, stopTimeoutMilliseconds);
  } while (ready < 0 && errno == EINTR);
  return ready == 1;
}

int cannotStop(const std::string& label, int pid, const char* what) {
  std::fprintf(stderr, "launchctl: Boot-out failed: system/%s (pid %d) %s\n", label.c_str(), pid, what);
  return failureStatus;
}

// Stops the job: SIGTERM, then SIGKILL after the stop timeout. The job's entry goes once the
// job has ended (or had already); a job that could not be stopped keeps it, and the exit
// status says so: a signal refused (EPERM) is a failure, not a stop.
int bootoutSupervised(const std::string& label) {
  const auto job = readJob(label);
  if (!job) {
    std::fprintf(stderr, "launchctl: Boot-out failed: no such service: system/%s\n", label.c_str());
    return noSuchServiceStatus;
  }
  // A pidfd pins the process, so a pid reused after the job ended is never signalled.
  const system::UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, job->pid, 0)));
  if (!pidfd && errno != ESRCH) return cannotStop(label, job->pid, std::strerror(errno));
  if (!pidfd || processStartTime(job->pid) != job->startTime) {
    removeJob(label);
    return 0;  // the job had already ended
  }
  if (!signalled(pidfd.get(), SIGTERM)) {
    if (errno != ESRCH) return cannotStop(label, job->pid, std::strerror(errno));
  } else if (!ended(pidfd.get())) {
    if (!signalled(pidfd.get(), SIGKILL) && errno != ESRCH) return cannotStop(label, job->pid, std::strerror(errno));
    if (!ended(pidfd.get())) return cannotStop(label, job->pid, "did not end after SIGKILL");
  }
  removeJob(label);
  return 0;
}

bool systemdRuns() {
  struct stat info {};
  return stat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace
}  // namespace tessary::launchctl

int main(int argc, char** argv) {
  using namespace tessary::launchctl;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!recordInvocation(arguments)) std::fprintf(stderr, "launchctl: cannot record this run in %s\n", stateDirectory);

  constexpr std::string_view domain = "system/";
  if (arguments.size() != 2 || arguments[0] != "bootout" || arguments[1].rfind(domain, 0) != 0) return usage();
  const std::string label = arguments[1].substr(domain.size());
  if (!isValidLabel(label)) return usage();

  // The daemon may ignore SIGPIPE; our children should not inherit that.
  signal(SIGPIPE, SIG_DFL);
  return systemdRuns() ? bootoutWithSystemd(label) : bootoutSupervised(label);
}
