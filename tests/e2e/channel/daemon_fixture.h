#pragma once
// Starts the test build of the real daemon on its build-given socket, one per test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.h"
#include "raw_peer.h"

extern char** environ;

namespace tessary::testing {

// Starts `program` with `arguments`; its pid, or -1.
inline pid_t spawnProgram(const std::vector<std::string>& arguments, const char* outputFile = nullptr) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outputFile != nullptr)
    posix_spawn_file_actions_addopen(&actions, 1, outputFile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Resident memory of a process, in kB.
inline long residentKilobytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long value = 0;
      status >> value;
      return value;
    }
  }
  return -1;
}

class DaemonTest : public ::testing::Test {
 protected:
  const std::string socketPath = TESSARY_E2E_SOCKET;

  void SetUp() override {
    const std::string directory = std::filesystem::path(socketPath).parent_path();
    std::filesystem::create_directories(directory);
    chmod(directory.c_str(), 0755);
    daemon = spawnProgram({TESSARY_E2E_DAEMON});
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return RawPeer(socketPath).connected(); })) << "the daemon did not publish";
    // Still running: a daemon that refused to start (another one serves the path) has exited.
    int status = 0;
    ASSERT_EQ(waitpid(daemon, &status, WNOHANG), 0) << "the daemon exited at start";
    // The probes are connections too, and the gate admits each (off the channel threads)
    // before the daemon sees it is gone: let them close before a test counts descriptors.
    for (int unchanged = 0, last = -1; unchanged < 10;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const int now = static_cast<int>(daemonDescriptors());
      unchanged = now == last ? unchanged + 1 : 0;
      last = now;
    }
  }

  void TearDown() override {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitExit(daemon);
    }
  }

  std::unique_ptr<client::HelperClient> connect() {
    auto connected = client::HelperClient::connect(socketPath);
    EXPECT_TRUE(connected.ok()) << client::describe(connected.error());
    return connected.ok() ? std::move(connected.value()) : nullptr;
  }

  // The daemon's open sockets: the listener, the log and one per connection. (The counters
  // sampler keeps procfs descriptors whose number follows the machine's processes.)
  std::size_t daemonDescriptors() const {
    std::size_t count = 0;
    const std::string directory = "/proc/" + std::to_string(daemon) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
    }
    return count;
  }

  pid_t daemon = -1;
};

}  // namespace tessary::testing
