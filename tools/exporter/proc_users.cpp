#include "proc_users.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <vector>

#include "system/unique_fd.h"

namespace tessary::exporter {
namespace {

// Reads a small procfs file whole: one open, one read, one close.
std::optional<std::string> readSmallFile(const std::string& path) {
  const system::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  const ssize_t got = read(fd.get(), text.data(), text.size());
  if (got <= 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

}  // namespace

namespace {

// The text after "\n<key>:" up to the end of its line, without leading blanks.
std::optional<std::string_view> field(std::string_view status, std::string_view key) {
  const std::string marker = "\n" + std::string(key) + ":";
  const std::size_t line = status.find(marker);
  if (line == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(line + marker.size());
  rest = rest.substr(0, rest.find('\n'));
  const std::size_t begin = rest.find_first_not_of(" \t");
  return begin == std::string_view::npos ? std::string_view{} : rest.substr(begin);
}

std::optional<std::uint32_t> leadingNumber(std::string_view text, std::string_view* rest = nullptr) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || (end != text.data() + text.size() && *end != ' ' && *end != '\t')) return std::nullopt;
  if (rest != nullptr) *rest = text.substr(static_cast<std::size_t>(end - text.data()));
  return value;
}

}  // namespace

StatusIdentity parseStatus(std::string_view status, std::int32_t pid) {
  StatusIdentity identity;
  // Real, effective, saved, filesystem: skip the first figure, read the second.
  if (const auto uids = field(status, "Uid")) {
    std::string_view rest;
    if (leadingNumber(*uids, &rest)) {
      const std::size_t begin = rest.find_first_not_of(" \t");
      if (begin != std::string_view::npos) identity.effectiveUid = leadingNumber(rest.substr(begin));
    }
  }
  if (const auto kthread = field(status, "Kthread")) {
    identity.kernelThread = *kthread == "1";
  } else if (pid == 2) {
    identity.kernelThread = true;
  } else if (const auto parent = field(status, "PPid")) {
    identity.kernelThread = leadingNumber(*parent) == 2u;
  }
  return identity;
}

InstanceIdentity ProcUsers::identityOf(const protocol::ProcessCounters& process) {
  const auto status = readSmallFile("/proc/" + std::to_string(process.id) + "/status");
  if (!status) return {};
  const StatusIdentity parsed = parseStatus(*status, process.id);
  return {parsed.effectiveUid ? nameOf(*parsed.effectiveUid) : "", parsed.kernelThread};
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
