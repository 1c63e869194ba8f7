/*
 * Exercises createListeningSocket and unpublish against real socket files, each in a temporary
 * directory of its own. The fixture makes the directory and holds every listener it creates open,
 * so that a test can tell a live socket from a stale one. The tests then check three things on
 * disk: what a successful publish leaves, which existing paths and directories make it fail and
 * with what message, and that unpublish touches nothing but the socket it was given. The two
 * table-driven tests prepare the path afresh for each case, since one case's leftovers would
 * decide the next one's outcome.
 */
#include "platform/linux/unix_socket_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tessary::platform::linux_os {
namespace {

namespace fs = std::filesystem;

// Members are public because the case tables use captureless lambdas that take a SocketFileTest&;
// a derived test class could not reach protected members through a base reference.
class SocketFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/tessary-socket-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    // mkdtemp creates the directory as 0700. With 0755 others can enter but only the owner can
    // write, which the publish accepts; the 0775 case below is refused.
    chmod(directory.c_str(), 0755);
    path = directory + "/service";
  }
  void TearDown() override {
    // Closes the listeners before their directory goes.
    opened.clear();
    fs::remove_all(directory);
  }
  // The socket stays open until the test ends.
  struct Created {
    int fd;
    PublishedSocket published;
  };
  // Takes the descriptor's number before ownership moves into `opened`, so `fd` in the result is a
  // borrowed number, valid until `opened` is cleared. Dropping the result therefore does not stop
  // the listener, which the live-socket case relies on.
  Result<Created> create() {
    Result<ListeningSocket> socket = createListeningSocket(path);
    if (!socket) return socket.error();
    const int fd = socket.value().fd.get();
    opened.push_back(std::move(socket.value().fd));
    return Created{fd, std::move(socket.value().published)};
  }
  // Why a create() failed, for the message of an expectation.
  static std::string failureOf(const Result<Created>& created) { return created ? "" : created.error().description; }
  // A socket file whose listener is gone, as a crashed earlier run leaves it.
  void leaveStaleSocket() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing a bound socket does not unlink its file, so the path stays behind with nobody
    // listening.
    close(fd);
  }
  std::string directory, path;
  std::vector<system::UniqueFd> opened;
};

TEST_F(SocketFileTest, PublishesAListeningSocketWithMode0666AndNothingElse) {
  const Result<Created> created = create();
  ASSERT_TRUE(created) << failureOf(created);
  const Created& socket = created.value();
  // lstat, not stat: a symbolic link at the path would be reported as itself and fail the socket
  // check.
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0666u);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_NE(fcntl(socket.fd, F_GETFD) & FD_CLOEXEC, 0);
  // The scratch directory is gone: only the socket is left beside nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1);
}

TEST_F(SocketFileTest, ReplacesAStaleSocket) {
  leaveStaleSocket();
  const Result<Created> created = create();
  ASSERT_TRUE(created) << failureOf(created);
  struct stat info {};
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0666u);
}

TEST_F(SocketFileTest, RefusesWhatItMustNotReplace) {
  struct Case {
    const char* what;
    std::function<void(SocketFileTest&)> prepare;
    const char* message;
  };
  const Case cases[] = {
      {"a regular file", [](SocketFileTest& t) { std::ofstream(t.path) << "keep me"; }, "is not a socket"},
      {"a directory", [](SocketFileTest& t) { fs::create_directory(t.path); }, "is not a socket"},
      {"a symbolic link", [](SocketFileTest& t) { fs::create_symlink("/etc/passwd", t.path); }, "is not a socket"},
      {"a live socket", [](SocketFileTest& t) { ASSERT_TRUE(t.create()); }, "in use by a running service"},
      {"a group-writable directory", [](SocketFileTest& t) { chmod(t.directory.c_str(), 0775); },
       "writable by its owner only"},
      {"a missing directory", [](SocketFileTest& t) { t.path = t.directory + "/missing/service"; },
       "cannot use socket directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts over: this removes the current directory before SetUp overwrites its name,
    // and so also undoes a live listener, a changed mode or a redirected `path` from the case
    // before.
    TearDown();
    opened.clear();
    SetUp();
    c.prepare(*this);
    const Result<ListeningSocket> socket = createListeningSocket(path);
    ASSERT_FALSE(socket);
    const std::string& message = socket.error().description;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_NE(message.find(directory), std::string::npos) << "the message names the path";
  }
  // The refused regular file is left as it was.
  TearDown();
  SetUp();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // publish is tried.
  std::ofstream(path) << "keep me";
  EXPECT_FALSE(createListeningSocket(path));
  std::ifstream in(path);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

// At a stop only the very socket this run published goes; whatever replaced it stays.
TEST_F(SocketFileTest, UnpublishRemovesOnlyTheSocketItPublished) {
  struct Case {
    const char* what;
    std::function<void(SocketFileTest&)> replace;  // null: the path is left as published
    bool removed;
  };
  const Case cases[] = {
      {"our own socket", nullptr, true},
      {"already gone", [](SocketFileTest& t) { fs::remove(t.path); }, false},
      {"another socket in its place",
       [](SocketFileTest& t) {
         fs::remove(t.path);
         t.leaveStaleSocket();
       },
       false},
      {"a regular file in its place",
       [](SocketFileTest& t) {
         fs::remove(t.path);
         std::ofstream(t.path) << "x";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's replacement, since a leftover regular file would make create()
    // refuse. Removing an absent path is no error.
    fs::remove(path);
    const Result<Created> created = create();
    ASSERT_TRUE(created) << failureOf(created);
    const Created& socket = created.value();
    EXPECT_EQ(socket.published.path, path);
    if (c.replace) c.replace(*this);
    struct stat before {};
    // Taken after the replacement and before unpublish. For "already gone" it is false, so the
    // path must still be absent afterwards; for a replaced path it is true, and the same inode
    // must remain.
    const bool existed = lstat(path.c_str(), &before) == 0;
    EXPECT_EQ(unpublish(socket.published), c.removed);
    struct stat after {};
    const bool exists = lstat(path.c_str(), &after) == 0;
    if (c.removed || !existed) {
      EXPECT_FALSE(exists);
    } else {
      ASSERT_TRUE(exists);
      EXPECT_EQ(after.st_ino, before.st_ino) << "something else at the path was touched";
    }
  }
}

TEST_F(SocketFileTest, RefusesADirectoryOwnedBySomeoneElse) {
  const passwd* nobody = getpwnam("nobody");
  // Only root can give the directory away, and the uid 0 expected in the message is this process's
  // own effective user.
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_EQ(chown(directory.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const Result<ListeningSocket> socket = createListeningSocket(path);
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().description.find("owned by uid 0"), std::string::npos) << socket.error().description;
}

}  // namespace
}  // namespace tessary::platform::linux_os
