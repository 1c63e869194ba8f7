#pragma once
// Where the system log's writer puts a line: the journal's native datagram socket, or a
// stream (standard error) in the "<priority>text" form that the journal's stream reader and
// people both read. Neither ever waits: a sink that cannot take a line now says so and names
// the descriptor to poll for room, so that a stuck journal or a pipe nobody reads holds up
// no one but the writer, which can still give up at a stop.
#include <memory>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "system/unique_fd.h"

namespace tessary::platform::linux_os {

enum class SinkOutcome {
  written,
  wouldBlock,  // no room now: poll pollDescriptor() for writing, then send again
  failed,      // the line cannot be written here
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Sends the line, or the rest of it after an earlier wouldBlock.
  virtual SinkOutcome send(LogLevel level, std::string_view line) = 0;
  virtual int pollDescriptor() const = 0;
};

struct JournalFields {
  std::string subsystem, category, identifier;
};

// The journal at `socketPath`, or nothing when no journal listens there now.
std::unique_ptr<LogSink> makeJournalSink(const std::string& socketPath, JournalFields fields);
// One datagram of the journal's native protocol (MESSAGE, PRIORITY, SYSLOG_IDENTIFIER,
// SUBSYSTEM, CATEGORY); a value with a newline takes the binary length form.
std::string journalDatagram(LogLevel level, std::string_view line, const JournalFields& fields);

// A stream on `descriptor` (not owned; it stays open for the process's life). A pipe is
// reopened through /proc with a file description of its own, so that it can be made
// non-blocking without changing the one it shares with other processes.
std::unique_ptr<LogSink> makeStreamSink(int descriptor);

}  // namespace tessary::platform::linux_os
