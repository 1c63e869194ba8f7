#include "platform/linux/system_log.h"
#include "system/unique_fd.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/little_endian.h"

namespace tessary::platform::linux_os {
namespace {

// Appends one journal field; a value with a newline uses the binary length form.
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

class JournalLog final : public Log {
 public:
  JournalLog(system::UniqueFd fd, std::string socketPath, std::string subsystem, std::string category,
             std::string identifier)
      : fd_(std::move(fd)), socketPath_(std::move(socketPath)), subsystem_(std::move(subsystem)), category_(std::move(category)),
        identifier_(std::move(identifier)) {}

  void error(std::string_view line) override {
    std::string datagram;
    appendField(datagram, "MESSAGE", line);
    appendField(datagram, "PRIORITY", "3");
    appendField(datagram, "SYSLOG_IDENTIFIER", identifier_);
    appendField(datagram, "SUBSYSTEM", subsystem_);
    appendField(datagram, "CATEGORY", category_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
    const ssize_t sent = sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (sent < 0) {
      // The journal went away; keep the line rather than lose it.
      std::fprintf(stderr, "<3>%.*s\n", static_cast<int>(line.size()), line.data());
    }
  }

 private:
  const system::UniqueFd fd_;
  std::string socketPath_;
  std::string subsystem_, category_, identifier_;
};

class StderrLog final : public Log {
 public:
  void error(std::string_view line) override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::fprintf(stderr, "<3>%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Log> makeSystemLog(const std::string& subsystem, const std::string& category,
                                   const std::string& identifier, const std::string& journalSocket) {
  struct stat info{};
  if (journalSocket.size() < sizeof(sockaddr_un::sun_path) && stat(journalSocket.c_str(), &info) == 0 &&
      S_ISSOCK(info.st_mode)) {
    system::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) return std::make_unique<JournalLog>(std::move(fd), journalSocket, subsystem, category, identifier);
  }
  return std::make_unique<StderrLog>();
}

}  // namespace tessary::platform::linux_os
