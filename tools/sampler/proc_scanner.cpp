#include "proc_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace tessary::sampler {
namespace {

constexpr std::size_t lineBytes = 1024;

int openRead(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// The whole small file from offset 0; -1 on failure.
ssize_t readAt0(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool parseNumber(std::string_view& text, std::uint64_t& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

bool skipFields(std::string_view& text, int count) {
  for (int i = 0; i < count; ++i) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    text.remove_prefix(space);
  }
  return true;
}

}  // namespace

bool parseStatLine(std::string_view line, std::string& name, std::uint64_t& cpuTicks) {
  // "pid (comm) state ppid ... utime stime ...": comm may hold spaces and ')', so the name
  // ends at the last ')'.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  name.assign(line.substr(open + 1, close - open - 1));
  std::string_view rest = line.substr(close + 1);
  // After the name: state(3) ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime(14) stime(15).
  if (!skipFields(rest, 11)) return false;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  if (!parseNumber(rest, utime) || !parseNumber(rest, stime)) return false;
  cpuTicks = utime + stime;
  return true;
}

ProcScanner::ProcScanner(std::string procRoot, std::size_t keptLimit)
    : root_(std::move(procRoot)), keptLimit_(keptLimit) {
  // Two descriptors per kept process: take the hard limit and keep a margin for everything else.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    if (limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    constexpr rlim_t margin = 64;
    const rlim_t usable = limit.rlim_cur > margin ? (limit.rlim_cur - margin) / 2 : 0;
    if (usable < keptLimit_) keptLimit_ = static_cast<std::size_t>(usable);
  }
}

ProcScanner::~ProcScanner() = default;  // every entry closes its own descriptors

void ProcScanner::close(Entry& entry) {
  if (entry.statFd) --kept_;
  entry.statFd.reset();
  entry.schedstatFd.reset();
}

bool ProcScanner::read(std::int32_t pid, Entry& entry, ProcessTimes& times, bool keep) {
  char buffer[lineBytes];
  const std::string base = root_ + "/" + std::to_string(pid);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool opened = !entry.statFd;
    if (opened) {
      entry.statFd.reset(openRead(base + "/stat"));
      if (!entry.statFd) return false;
      ++kept_;
      entry.schedstatFd.reset(openRead(base + "/schedstat"));
      times.isNew = entry.generation == 0;
    }
    const ssize_t n = readAt0(entry.statFd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) {
      // The process behind the kept descriptor is gone; a new one may have its pid.
      close(entry);
      entry.generation = 0;
      if (opened) return false;
      continue;
    }
    if (!parseStatLine(std::string_view(buffer, static_cast<std::size_t>(n)), times.name, times.cpuTicks)) {
      close(entry);
      return false;
    }
    times.timesScheduled = 0;
    if (entry.schedstatFd) {
      const ssize_t m = readAt0(entry.schedstatFd.get(), buffer, sizeof buffer - 1);
      std::string_view rest(buffer, m > 0 ? static_cast<std::size_t>(m) : 0);
      std::uint64_t onCpu = 0;
      std::uint64_t waiting = 0;
      std::uint64_t slices = 0;
      if (parseNumber(rest, onCpu) && parseNumber(rest, waiting) && parseNumber(rest, slices)) {
        times.timesScheduled = slices;
      }
    }
    if (!keep) close(entry);
    return true;
  }
  return false;
}

std::vector<ProcessTimes> ProcScanner::scan() {
  ++generation_;
  std::vector<ProcessTimes> result;
  result.reserve(entries_.size() + 64);
  DIR* directory = ::opendir(root_.c_str());
  if (directory == nullptr) return result;
  while (const dirent* item = ::readdir(directory)) {
    std::int32_t pid = 0;
    const char* name = item->d_name;
    const char* end = name + std::strlen(name);
    const auto [last, error] = std::from_chars(name, end, pid);
    if (error != std::errc() || last != end || pid <= 0) continue;
    auto [position, added] = entries_.try_emplace(pid);
    Entry& entry = position->second;
    ProcessTimes times;
    times.pid = pid;
    const bool keep = static_cast<bool>(entry.statFd) || kept_ < keptLimit_;
    if (read(pid, entry, times, keep)) {
      const auto since = [](std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; };
      times.cpuTicksDelta = times.isNew ? times.cpuTicks : since(times.cpuTicks, entry.lastCpuTicks);
      times.timesScheduledDelta =
          times.isNew ? times.timesScheduled : since(times.timesScheduled, entry.lastTimesScheduled);
      entry.lastCpuTicks = times.cpuTicks;
      entry.lastTimesScheduled = times.timesScheduled;
      entry.generation = generation_;
      result.push_back(std::move(times));
    }
  }
  ::closedir(directory);
  // Processes no longer listed: give their descriptors back.
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.generation != generation_) {
      close(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return result;
}

}  // namespace tessary::sampler
