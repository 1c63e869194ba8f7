#pragma once
// The daemon's log: the systemd journal (native datagram protocol) when a journal listens on
// its socket at start, else "<priority>"-prefixed lines on standard error.
//
// Nothing that logs ever waits for the log's reader. A line is rate-limited by its kind,
// then put in a bounded queue that one writer thread drains with non-blocking writes; a line
// that finds the queue full is dropped and counted, and the count is written once the
// writer catches up. A journal that stops reading, or a standard error that is a pipe nobody
// reads, therefore costs lines, never a measurement or the stop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/log.h"
#include "platform/log_rate_limit.h"

namespace tessary::platform::linux_os {

struct SystemLogOptions {
  std::string subsystem, category, identifier;
  std::string journalSocket = "/run/systemd/journal/socket";
  int streamDescriptor = 2;  // used where no journal listens, and for a line the journal refused
  std::size_t queueLines = 256;
  LogRateLimit::Settings rateLimit;
};

class SystemLog final : public Log {
 public:
  explicit SystemLog(SystemLogOptions options);
  // Writes what is queued for at most a second, then ends the writer.
  ~SystemLog() override;
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  void write(LogLevel level, std::string_view kind, std::string_view line) override;

  // Waits until every line queued so far is written, for at most `limit`: true when they were.
  bool flush(std::chrono::milliseconds limit);
  // Whether lines go to the journal (else to the stream).
  bool toJournal() const;
  // The lines dropped for a full queue since the start.
  std::uint64_t droppedLines() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<SystemLog> makeSystemLog(const std::string& subsystem, const std::string& category,
                                         const std::string& identifier,
                                         const std::string& journalSocket = "/run/systemd/journal/socket");

}  // namespace tessary::platform::linux_os
