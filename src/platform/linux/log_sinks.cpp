#include "platform/linux/log_sinks.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/little_endian.h"

namespace tessary::platform::linux_os {
namespace {

void appendField(std::string& datagram, std::string_view name, std::string_view value) {
  datagram += name;
  if (value.find('\n') == std::string_view::npos) {
    datagram += '=';
    datagram += value;
  } else {
    datagram += '\n';
    std::uint8_t length[8];
    storeLittleEndian<std::uint64_t>(length, 0, value.size());
    datagram.append(reinterpret_cast<const char*>(length), sizeof length);
    datagram += value;
  }
  datagram += '\n';
}

// A datagram socket connected to the journal, non-blocking. Connected, so that poll reports
// room only once the journal's receive queue has some (an unconnected sender would be told
// it may write while every send fails with EAGAIN).
system::UniqueFd connectJournal(const std::string& socketPath) {
  sockaddr_un address{};
  if (socketPath.size() >= sizeof address.sun_path) return {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  system::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd || connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

class JournalSink final : public LogSink {
 public:
  JournalSink(system::UniqueFd fd, std::string socketPath, JournalFields fields)
      : fd_(std::move(fd)), socketPath_(std::move(socketPath)), fields_(std::move(fields)) {}

  SinkOutcome send(LogLevel level, std::string_view line) override {
    const std::string datagram = journalDatagram(level, line, fields_);
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (::send(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
        return SinkOutcome::written;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SinkOutcome::wouldBlock;
      if (errno == EINTR) continue;
      // The journal went away (restarted: its socket is a new one). Connect once more.
      system::UniqueFd again = connectJournal(socketPath_);
      if (!again) return SinkOutcome::failed;
      fd_ = std::move(again);
    }
    return SinkOutcome::failed;
  }
  int pollDescriptor() const override { return fd_.get(); }

 private:
  system::UniqueFd fd_;
  const std::string socketPath_;
  const JournalFields fields_;
};

// "<3>text\n" on a stream. A line the stream took only part of is finished first, whatever
// line the next send names: the stream must never carry half a line followed by another.
class StreamSink final : public LogSink {
 public:
  enum class Kind { socket, ownDescription, plain };
  StreamSink(int fd, system::UniqueFd own, Kind kind) : fd_(own ? own.get() : fd), own_(std::move(own)), kind_(kind) {}

  SinkOutcome send(LogLevel level, std::string_view line) override {
    if (pending_.empty()) {
      pending_ = "<" + std::to_string(static_cast<int>(level)) + ">";
      pending_ += line;
      pending_ += '\n';
    }
    while (!pending_.empty()) {
      if (kind_ == Kind::plain && !writable()) return SinkOutcome::wouldBlock;
      // After poll's room, a write of at most PIPE_BUF bytes to a pipe does not wait.
      const std::size_t size =
          kind_ == Kind::plain ? std::min<std::size_t>(pending_.size(), PIPE_BUF) : pending_.size();
      const ssize_t written = kind_ == Kind::socket ? ::send(fd_, pending_.data(), size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                                    : ::write(fd_, pending_.data(), size);
      if (written < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SinkOutcome::wouldBlock;
        pending_.clear();
        return SinkOutcome::failed;
      }
      pending_.erase(0, static_cast<std::size_t>(written));
    }
    return SinkOutcome::written;
  }
  int pollDescriptor() const override { return fd_; }

 private:
  // For a descriptor whose description we may not make non-blocking (a terminal, a file):
  // write only once poll says there is room, which for a terminal held by flow control is
  // what keeps the write from waiting.
  bool writable() const {
    pollfd room{fd_, POLLOUT, 0};
    return poll(&room, 1, 0) == 1 && (room.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }

  const int fd_;
  const system::UniqueFd own_;
  const Kind kind_;
  std::string pending_;
};

}  // namespace

std::string journalDatagram(LogLevel level, std::string_view line, const JournalFields& fields) {
  std::string datagram;
  appendField(datagram, "MESSAGE", line);
  appendField(datagram, "PRIORITY", std::to_string(static_cast<int>(level)));
  appendField(datagram, "SYSLOG_IDENTIFIER", fields.identifier);
  appendField(datagram, "SUBSYSTEM", fields.subsystem);
  appendField(datagram, "CATEGORY", fields.category);
  return datagram;
}

std::unique_ptr<LogSink> makeJournalSink(const std::string& socketPath, JournalFields fields) {
  system::UniqueFd fd = connectJournal(socketPath);
  if (!fd) return nullptr;
  return std::make_unique<JournalSink>(std::move(fd), socketPath, std::move(fields));
}

std::unique_ptr<LogSink> makeStreamSink(int descriptor) {
  struct stat info {};
  if (fstat(descriptor, &info) == 0 && S_ISSOCK(info.st_mode)) {
    // MSG_DONTWAIT makes each send non-blocking without touching the shared description.
    return std::make_unique<StreamSink>(descriptor, system::UniqueFd(), StreamSink::Kind::socket);
  }
  if (S_ISFIFO(info.st_mode)) {
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    system::UniqueFd own(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (own) return std::make_unique<StreamSink>(descriptor, std::move(own), StreamSink::Kind::ownDescription);
  }
  return std::make_unique<StreamSink>(descriptor, system::UniqueFd(), StreamSink::Kind::plain);
}

}  // namespace tessary::platform::linux_os
