#include "platform/linux/spawn_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>

extern char** environ;

namespace tessary::platform::linux_os {
namespace {

// Owns the spawn attribute and file-action objects for one launch.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int attributesError;
  int actionsError;
  SpawnSetup()
      : attributesError(posix_spawnattr_init(&attributes)), actionsError(posix_spawn_file_actions_init(&actions)) {}
  ~SpawnSetup() {
    if (attributesError == 0) posix_spawnattr_destroy(&attributes);
    if (actionsError == 0) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int configure() {
    if (attributesError != 0) return attributesError;
    if (actionsError != 0) return actionsError;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int error = posix_spawnattr_setsigmask(&attributes, &none)) return error;
    if (int error = posix_spawnattr_setsigdefault(&attributes, &defaults)) return error;
    if (int error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) return error;
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
};

}  // namespace

Result<void> SpawnLauncher::launchDetached(const std::string& executable, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int error = setup.configure();
  pid_t child = -1;
  if (error == 0)
    error = posix_spawn(&child, executable.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return Failure{std::error_code(error, std::generic_category()).message()};

  try {
    std::thread([child] {
      int status = 0;
      while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child still runs; it only stays a zombie once it ends.
  }
  return {};
}

void ImmediateExit::exit(int status) {
  if (log_ != nullptr) (void)log_->flush(logFlushLimit);
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tessary::platform::linux_os
