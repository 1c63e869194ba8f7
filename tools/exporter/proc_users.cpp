#include "proc_users.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

namespace tessary::exporter {
namespace {

// Reads a small procfs file whole: one open, one read, one close.
std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

}  // namespace

std::optional<std::uint32_t> effectiveUidFromStatus(std::string_view status) {
  const std::size_t line = status.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(line + 5);
  rest = rest.substr(0, rest.find('\n'));
  // Real, effective, saved, filesystem: skip the first figure, read the second.
  for (int field = 0; field < 2; ++field) {
    const std::size_t begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    std::uint32_t uid = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (error != std::errc{}) return std::nullopt;
    if (field == 1) return uid;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  }
  return std::nullopt;
}

std::string ProcUsers::userOf(const protocol::ProcessCounters& process) {
  const auto status = readSmallFile("/proc/" + std::to_string(process.id) + "/status");
  if (!status) return "";
  const auto uid = effectiveUidFromStatus(*status);
  return uid ? nameOf(*uid) : "";
}

std::string ProcUsers::nameOf(std::uint32_t uid) {
  if (const auto known = names_.find(uid); known != names_.end()) return known->second;
  std::vector<char> buffer(16'384);
  passwd entry{};
  passwd* found = nullptr;
  std::string name = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
                         ? std::string(found->pw_name)
                         : std::to_string(uid);
  return names_.emplace(uid, std::move(name)).first->second;
}

}  // namespace tessary::exporter
