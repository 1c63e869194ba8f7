#include "platform/linux/system_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log_format.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {
namespace {

using namespace std::chrono_literals;

const std::string subsystem = "K3XV8R1TQ9.tessary.helper";

SystemLogOptions options(const std::string& journal, int stream = 2) {
  SystemLogOptions options;
  options.subsystem = subsystem;
  options.category = "service";
  options.identifier = "tessary-helper";
  options.journalSocket = journal;
  options.streamDescriptor = stream;
  return options;
}

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
  // Everything readable within `wait`, without blocking.
  std::string drain(std::chrono::milliseconds wait = 200ms) {
    std::string text;
    pollfd ready{read.get(), POLLIN, 0};
    while (poll(&ready, 1, static_cast<int>(wait.count())) == 1) {
      char buffer[65536];
      const ssize_t got = ::read(read.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
  }
  system::UniqueFd read, write;
};

// A datagram socket bound at a path of the test's own, standing in for the journal's.
struct Journal {
  Journal() : path("/tmp/tessary-journal-test-" + std::to_string(getpid())) {
    fd.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~Journal() { unlink(path.c_str()); }
  // The next datagram, or "" when none comes within `wait`.
  std::string next(std::chrono::milliseconds wait = 2000ms) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(wait.count())) != 1) return "";
    char buffer[65536];
    const ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }
  // Fills the socket's receive queue from another socket, as a journal that stopped reading
  // would have it.
  void fill() {
    system::UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const std::string filler(512, 'x');
    while (sendto(sender.get(), filler.data(), filler.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof address) >= 0) {
    }
  }
  std::string path;
  system::UniqueFd fd;
};

// A field of a datagram whose values have no newline.
std::string field(const std::string& datagram, const std::string& name) {
  std::istringstream lines(datagram);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// Runs `work` on a thread of its own and says whether it ended within `limit`: what must
// never wait for the log's reader is given a deadline, so that the test ends either way.
template <typename Work>
bool endsWithin(std::chrono::milliseconds limit, Work work) {
  auto done = std::async(std::launch::async, work);
  const bool ended = done.wait_for(limit) == std::future_status::ready;
  if (!ended) ADD_FAILURE() << "did not end within " << limit.count() << " ms";
  return ended;
}

TEST(SystemLog, WithoutAJournalLinesGoToTheStreamWithTheirPriority) {
  Pipe stream;
  SystemLog log(options("/nonexistent/journal", stream.write.get()));
  EXPECT_FALSE(log.toJournal());
  log.error("Cannot remove /x: No such file or directory");
  writeLog(log, LogLevel::warning, "powermetrics exited with %d", {std::int64_t{3}});
  writeLog(log, LogLevel::info, "Serving version %d at %{public}s", {std::int64_t{7}, std::string_view("/run/x")});
  ASSERT_TRUE(log.flush(2s));
  EXPECT_EQ(stream.drain(),
            "<3>Cannot remove /x: No such file or directory\n<4>powermetrics exited with 3\n"
            "<6>Serving version 7 at /run/x\n");
}

TEST(SystemLog, TheJournalGetsTheLineWithPriorityIdentifierSubsystemAndCategory) {
  Journal journal;
  SystemLog log(options(journal.path));
  EXPECT_TRUE(log.toJournal());
  log.error("powermetrics exited with 3");
  log.error("two\nlines");
  writeLog(log, LogLevel::info, "Stopped by signal %d", {std::int64_t{15}});
  EXPECT_EQ(journal.next(),
            "MESSAGE=powermetrics exited with 3\nPRIORITY=3\nSYSLOG_IDENTIFIER=tessary-helper\n"
            "SUBSYSTEM=K3XV8R1TQ9.tessary.helper\nCATEGORY=service\n");
  const std::string second = journal.next();
  ASSERT_GE(second.size(), 25u);
  EXPECT_EQ(second.substr(0, 8), "MESSAGE\n");
  EXPECT_EQ(second[8], 9);  // little-endian 64-bit length of "two\nlines"
  EXPECT_EQ(second.substr(16, 9), "two\nlines");
  const std::string third = journal.next();
  EXPECT_EQ(field(third, "MESSAGE"), "Stopped by signal 15");
  EXPECT_EQ(field(third, "PRIORITY"), "6");
}

// A journal that has stopped reading: no write waits, the lines beyond the queue are
// dropped and counted, and once the journal reads again the queued lines come, then the count.
TEST(SystemLog, AJournalThatDoesNotReadCostsLinesNeverAWait) {
  Journal journal;
  journal.fill();
  SystemLogOptions settings = options(journal.path);
  settings.queueLines = 16;
  settings.rateLimit.burst = 1000;  // the queue's bound is under test here, not the rate limit
  SystemLog log(settings);
  constexpr int lines = 200;
  endsWithin(5s, [&] {
    for (int i = 0; i < lines; ++i) writeLog(log, LogLevel::error, "line %d", {std::int64_t{i}});
  });
  EXPECT_FALSE(log.flush(100ms)) << "the journal took lines while it was full";
  const std::uint64_t dropped = log.droppedLines();
  EXPECT_GE(dropped, static_cast<std::uint64_t>(lines - 17));

  // The lines in order, with the counts of the dropped ones where they fell (one count per
  // stretch of drops: the writer may take a line between two stretches).
  int delivered = 0, next = 0;
  std::uint64_t reported = 0;
  for (std::string datagram = journal.next(); !datagram.empty(); datagram = journal.next(500ms)) {
    const std::string message = field(datagram, "MESSAGE");
    if (message.empty()) continue;  // the filler
    unsigned long long count = 0;
    if (std::sscanf(message.c_str(), "Dropped %llu log lines: the log was not taking them", &count) == 1) {
      reported += count;
      next += static_cast<int>(count);
      continue;
    }
    EXPECT_EQ(message, "line " + std::to_string(next));
    ++next;
    ++delivered;
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(delivered + static_cast<int>(dropped), lines);
}

// Standard error a pipe that nobody reads: the same, and the pipe's own file description,
// which the daemon shares with whoever started it, stays blocking.
TEST(SystemLog, AStreamThatNobodyReadsCostsLinesNeverAWait) {
  Pipe stream;
  const int flagsBefore = fcntl(stream.write.get(), F_GETFL);
  {
    system::UniqueFd filler(
        open(("/proc/self/fd/" + std::to_string(stream.write.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(filler);
    const std::string block(4096, 'x');
    while (::write(filler.get(), block.data(), block.size()) > 0) {
    }
  }
  SystemLogOptions settings = options("/nonexistent/journal", stream.write.get());
  settings.queueLines = 16;
  settings.rateLimit.burst = 1000;
  auto log = std::make_unique<SystemLog>(settings);
  endsWithin(5s, [&] {
    for (int i = 0; i < 200; ++i) writeLog(*log, LogLevel::error, "line %d", {std::int64_t{i}});
  });
  EXPECT_GT(log->droppedLines(), 0u);
  EXPECT_EQ(fcntl(stream.write.get(), F_GETFL), flagsBefore);
  // The end gives the writer a bounded time and does not wait for the reader.
  endsWithin(2s, [&] { log.reset(); });
}

// The end of the log while the journal is stuck: bounded, with lines still queued.
TEST(SystemLog, TheEndDoesNotWaitForAStuckJournal) {
  Journal journal;
  journal.fill();
  auto log = std::make_unique<SystemLog>(options(journal.path));
  for (int i = 0; i < 50; ++i) log->error("line " + std::to_string(i));
  endsWithin(2s, [&] { log.reset(); });
}

TEST(SystemLog, ABurstOfOneKindIsCutAndItsCountWrittenWhenTheIntervalEnds) {
  Pipe stream;
  SystemLogOptions settings = options("/nonexistent/journal", stream.write.get());
  settings.rateLimit = {.burst = 3, .intervalNanoseconds = 1'000'000'000, .maxKinds = 8};
  SystemLog log(settings);
  for (int i = 0; i < 3; ++i) writeLog(log, LogLevel::warning, "powermetrics exited with %d", {std::int64_t{i}});
  writeLog(log, LogLevel::error, "Cannot start powermetrics: %{public}s", {std::string_view("x")});
  // The writer is idle, with no interval to wait for, when the lines to leave out come.
  ASSERT_TRUE(log.flush(2s));
  for (int i = 3; i < 20; ++i) writeLog(log, LogLevel::warning, "powermetrics exited with %d", {std::int64_t{i}});
  // The count comes from the writer itself once the interval is over, with no further line.
  std::string text;
  for (int i = 0; i < 40 && text.find("Suppressed") == std::string::npos; ++i) text += stream.drain(100ms);
  EXPECT_EQ(text,
            "<4>powermetrics exited with 0\n<4>powermetrics exited with 1\n<4>powermetrics exited with 2\n"
            "<3>Cannot start powermetrics: x\n"
            "<4>Suppressed 17 more lines like \"powermetrics exited with 19\" (at most 3 of a kind are "
            "written per 1 s)\n");
}

// A journal that goes away after the start: the line is kept on the stream.
TEST(SystemLog, ALineTheJournalRefusesGoesToTheStream) {
  Pipe stream;
  auto journal = std::make_unique<Journal>();
  SystemLog log(options(journal->path, stream.write.get()));
  ASSERT_TRUE(log.toJournal());
  journal.reset();
  log.error("Cannot unload the helper: No such file or directory");
  ASSERT_TRUE(log.flush(2s));
  EXPECT_EQ(stream.drain(), "<3>Cannot unload the helper: No such file or directory\n");
}

}  // namespace
}  // namespace tessary::platform::linux_os
