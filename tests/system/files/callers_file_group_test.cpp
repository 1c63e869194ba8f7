#include "system/callers_file_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace tessary::system {
namespace {

constexpr gid_t userGroup = 60'921;    // the real group: the user's
constexpr gid_t clientGroup = 60'922;  // the effective one a set-group-ID program runs with

// The group of a file made now by the calling thread.
gid_t groupOfANewFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return static_cast<gid_t>(-1);
  struct stat made {};
  const int status = ::fstat(fd, &made);
  ::close(fd);
  ::unlink(path.c_str());
  return status == 0 ? made.st_gid : static_cast<gid_t>(-1);
}

// Run as a set-group-ID program would be: files made while a CallersFileGroup lives are of
// the user's group, on that thread only; the effective group stays, and so does every other
// thread's file group; afterwards the thread is back to the program's group.
TEST(CallersFileGroup, FilesMadeMeanwhileAreOfTheUsersGroupOnThatThreadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to take two groups as a set-group-ID program has";
  const std::string folder = std::filesystem::temp_directory_path() / ("tessary-fsgid-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(userGroup, clientGroup, clientGroup) != 0) _exit(10);
    if (groupOfANewFile(folder + "/before") != clientGroup) _exit(11);  // the fault this mends
    // A thread that was running before: it makes its file while the first holds the group.
    std::promise<void> go;
    gid_t other = 0;
    std::thread running([&, started = go.get_future()]() mutable {
      started.wait();
      other = groupOfANewFile(folder + "/other-thread");
    });
    {
      const CallersFileGroup callers;
      if (!callers.taken()) _exit(12);
      if (groupOfANewFile(folder + "/during") != userGroup) _exit(13);
      if (::getegid() != clientGroup) _exit(14);
      go.set_value();
      running.join();
      if (other != clientGroup) _exit(15);
    }
    if (groupOfANewFile(folder + "/after") != clientGroup) _exit(16);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: groups not taken; 11: not set-group-ID-like; 12: not taken; 13: not the "
                                       "user's group; 14: the effective group changed; 15: another thread changed; "
                                       "16: not given back";
}

}  // namespace
}  // namespace tessary::system
