// The whole daemon (its test build) behind the gate: the signed CLI gets through as root; as
// another user it must run setgid to the client group, and then takes no socket from the
// environment; a stripped or user-owned copy of it and this test's own unsigned process do
// not get through; and the daemon writes nothing about any of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "client/helper_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string socketPath = TESSARY_E2E_SOCKET;
const std::string cli = TESSARY_E2E_CLI;

// Runs `arguments` with standard output and error into `output`; the pid.
pid_t spawn(std::vector<std::string> arguments, const std::string& output) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection is accepted (the file may be a stale one of an earlier daemon).
bool accepting() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

class DaemonGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "runs the CLI as nobody: needs root";
    char pattern[] = "/tmp/tessary-e2e-gate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch = pattern;
    chmod(scratch.c_str(), 0755);
    const auto directory = std::filesystem::path(socketPath).parent_path();
    std::filesystem::create_directories(directory);
    chmod(directory.c_str(), 0755);
    daemon = spawn({TESSARY_E2E_DAEMON}, scratch + "/daemon.log");
    ASSERT_GT(daemon, 0);
    bool published = false;
    for (int i = 0; i < 500 && !published; ++i) {
      std::this_thread::sleep_for(10ms);
      published = accepting();
    }
    ASSERT_TRUE(published) << "the daemon did not publish";
    setenv("TESSARY_SOCKET", socketPath.c_str(), 1);
  }
  void TearDown() override {
    if (daemon > 0) {
      kill(daemon, SIGTERM);
      waitExit(daemon);
    }
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }
  // The CLI's `version` from `program`, optionally as nobody: exit status and output.
  std::pair<int, std::string> version(const std::string& program, bool asNobody = false) {
    std::vector<std::string> arguments;
    if (asNobody) arguments = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    arguments.push_back(program);
    arguments.push_back("version");
    const std::string output = scratch + "/cli.out";
    const int status = waitExit(spawn(arguments, output));
    return {status, contents(output)};
  }

  std::string scratch;
  pid_t daemon = -1;
};

// Refusals are not logged: the log holds the start and the stop only, both at level info.
TEST_F(DaemonGateTest, OnlyTheSignedClientGetsThroughAndNothingIsLogged) {
  EXPECT_EQ(version(cli), std::pair(0, std::string("7\n")));
  // Another user's client must run setgid to the client group: the plain file is refused.
  {
    const auto [status, output] = version(cli, true);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("not admitted by the service"), std::string::npos) << output;
  }
  // Installed setgid, the client is in secure-execution mode and takes no socket from the
  // environment: it looks for the service at its installed path only.
  const std::string setgid = scratch + "/tessary-setgid";
  std::filesystem::copy_file(cli, setgid);
  ASSERT_EQ(chown(setgid.c_str(), 0, TESSARY_E2E_CLIENT_GROUP), 0);
  ASSERT_EQ(chmod(setgid.c_str(), 02755), 0);
  if (!std::filesystem::exists("/run/K3XV8R1TQ9.tessary.helper")) {
    const auto [status, output] = version(setgid, true);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("no service"), std::string::npos) << output;
  }

  // strip takes the signature off.
  const std::string stripped = scratch + "/tessary-stripped";
  std::filesystem::copy_file(cli, stripped);
  ASSERT_EQ(waitExit(spawn({"/usr/bin/strip", stripped}, scratch + "/strip.out")), 0);
  const std::string own = scratch + "/nobody";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
  ASSERT_EQ(waitExit(spawn({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/cp", cli,
                            own + "/tessary"},
                           scratch + "/cp.out")),
            0);
  for (const auto& program : {stripped, own + "/tessary"}) {
    const auto [status, output] = version(program, true);
    EXPECT_NE(status, 0) << program;
    EXPECT_NE(output.find("not admitted by the service"), std::string::npos) << program << ": " << output;
  }
  // This test's own process is not signed.
  auto connected = tessary::client::HelperClient::connect(socketPath, 3s);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error(), tessary::client::ClientError::refused);

  EXPECT_EQ(version(cli), std::pair(0, std::string("7\n")));
  kill(daemon, SIGTERM);
  waitExit(daemon);
  daemon = -1;
  EXPECT_EQ(contents(scratch + "/daemon.log"), "<6>Serving version 7 at " + socketPath + "\n<6>Stopped by signal 15\n");
}

}  // namespace
