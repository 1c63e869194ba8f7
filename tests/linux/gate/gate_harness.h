#pragma once
// Processes and sockets for the gate tests: a listening socket in a fresh directory anyone
// may reach, and client processes driven line by line over pipes, optionally as nobody.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tessary::testing {

inline constexpr unsigned nobodyUid = 65534;
// The client group of the gate tests: a gid with no name and no members on this machine.
inline constexpr unsigned testClientGroup = 4242;

class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path);
  ~ListeningSocket();
  const std::string& path() const { return path_; }
  // The next connection, with SO_PASSCRED on; -1 after `timeoutMs`.
  int accept(int timeoutMs = 5000);

 private:
  std::string path_;
  int fd_ = -1;
};

struct SpawnOptions {
  bool asNobody = false;
  // With asNobody: the real and effective gid to start with (default nobody's).
  std::optional<unsigned> group;
  std::vector<std::string> prefix;  // e.g. {"unshare", "-U"}
  int fd3 = -1;                     // given to the child as descriptor 3
};

class ClientProcess {
 public:
  ClientProcess(const std::vector<std::string>& arguments, const SpawnOptions& options = {});
  ~ClientProcess();
  pid_t pid() const { return pid_; }
  // The next line from the client; empty at end of output or after `timeoutMs`.
  std::string readLine(int timeoutMs = 5000);
  void say(const std::string& line);
  // Ends its input and reaps it; the exit status (or -1).
  int finish();

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// Reads what is waiting on `fd` (poll up to `timeoutMs`); the pids the kernel attached.
struct Received {
  std::size_t bytes = 0;
  std::vector<int> senderPids;
};
Received receiveWithCredentials(int fd, int timeoutMs = 5000);

void copyFile(const std::string& from, const std::string& to, unsigned mode = 0755);

}  // namespace tessary::testing
