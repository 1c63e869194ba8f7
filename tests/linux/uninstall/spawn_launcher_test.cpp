#include "platform/linux/spawn_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessary::platform::linux_os {
namespace {

namespace fs = std::filesystem;

std::string waitForFile(const fs::path& path) {
  // A bound on waiting for the child, not a speed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SpawnLauncher, AFailedStartIsReportedWithItsDescription) {
  SpawnLauncher launcher;
  const fs::path plain = fs::temp_directory_path() / ("tessary-not-executable-" + std::to_string(getpid()));
  std::ofstream(plain) << "#!/bin/sh\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);

  const auto missing = launcher.launchDetached("/nonexistent/launchctl", {"bootout"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().description, "No such file or directory");
  const auto refused = launcher.launchDetached(plain.string(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description, "Permission denied");
  fs::remove(plain);
}

TEST(SpawnLauncher, TheChildGetsExactlyItsArgumentsStdioOnlyAndDefaultSignals) {
  signal(SIGPIPE, SIG_IGN);
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const fs::path out = fs::temp_directory_path() / ("tessary-spawn-test-" + std::to_string(getpid()));
  fs::remove(out);
  // The script writes its arguments, whether the descriptor reached it, and its ignored-signal
  // mask, then renames the file into place so that the test never reads half of it.
  const std::string script =
      "{ printf '[%s]' \"$@\"; echo; [ -e /proc/$$/fd/" + std::to_string(leaked) +
      " ] && echo leaked || echo closed; grep SigIgn /proc/$$/status; } > \"$0.part\"; mv \"$0.part\" \"$0\"";

  SpawnLauncher launcher;
  ASSERT_TRUE(launcher.launchDetached("/bin/sh", {"-c", script, out.string(), "bootout", "system/a b"}).ok());
  const std::string text = waitForFile(out);
  close(leaked);
  fs::remove(out);

  std::istringstream lines(text);
  std::string arguments, descriptor, sigIgn;
  std::getline(lines, arguments);
  std::getline(lines, descriptor);
  std::getline(lines, sigIgn);
  EXPECT_EQ(arguments, "[bootout][system/a b]");
  EXPECT_EQ(descriptor, "closed");
  ASSERT_EQ(sigIgn.rfind("SigIgn:", 0), 0u) << text;
  const unsigned long long ignored = std::stoull(sigIgn.substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE must not stay ignored in the child";
}

}  // namespace
}  // namespace tessary::platform::linux_os
