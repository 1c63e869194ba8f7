#include "platform/linux/system_log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tessary::platform::linux_os {
namespace {

TEST(SystemLog, WithoutAJournalLinesGoToStderrAtErrorPriority) {
  auto log = makeSystemLog("K3XV8R1TQ9.tessary.helper", "service", "tessary-helper", "/nonexistent/journal");
  ::testing::internal::CaptureStderr();
  log->error("Cannot remove /x: No such file or directory");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<3>Cannot remove /x: No such file or directory\n");
}

TEST(SystemLog, TheJournalGetsTheLineWithPriorityIdentifierSubsystemAndCategory) {
  const std::string path = "/tmp/tessary-journal-test-" + std::to_string(getpid());
  const int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto log = makeSystemLog("K3XV8R1TQ9.tessary.helper", "service", "tessary-helper", path);
  log->error("powermetrics exited with 3");
  log->error("two\nlines");
  char buffer[4096];
  const ssize_t first = recv(server, buffer, sizeof buffer, 0);
  ASSERT_GT(first, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(first)),
            "MESSAGE=powermetrics exited with 3\nPRIORITY=3\nSYSLOG_IDENTIFIER=tessary-helper\n"
            "SUBSYSTEM=K3XV8R1TQ9.tessary.helper\nCATEGORY=service\n");
  const ssize_t second = recv(server, buffer, sizeof buffer, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(std::string(buffer, 8), "MESSAGE\n");
  EXPECT_EQ(buffer[8], 9);  // little-endian 64-bit length of "two\nlines"
  EXPECT_EQ(std::string(buffer + 16, 9), "two\nlines");
  close(server);
  unlink(path.c_str());
}

}  // namespace
}  // namespace tessary::platform::linux_os
