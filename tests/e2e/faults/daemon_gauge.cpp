/*
 * Gauges a running process from outside, through /proc: its memory, its open descriptors sorted by
 * what they link to, its children and the zombies among them. measureDaemon takes one reading,
 * which describe prints and kindsChanged compares with another. Nothing is kept between calls, so
 * each figure is as of its own read. The last two functions read lines from the sandbox's record
 * files and the daemon's log.
 */
#include "daemon_gauge.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../sandbox/sandbox_view.h"

namespace tessary::e2e {
namespace {

// The newline in the pattern ties the name to a line start, so the caller puts one before the text
// for the first line to match too. atoll skips the blanks and stops at the unit: "VmRSS: 5120 kB"
// gives 5120.
std::int64_t statusField(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return -1;
  return std::atoll(status.c_str() + at + name.size() + 2);
}

// "/proc/1234", "/proc/1234/stat" and, for an ended process's directory, "/proc/1234 (deleted)"
// -> 1234; 0 for any other target.
int procfsPidOf(const std::string& target) {
  if (target.rfind("/proc/", 0) != 0) return 0;
  std::size_t i = 6;
  int pid = 0;
  while (i < target.size() && std::isdigit(static_cast<unsigned char>(target[i]))) pid = pid * 10 + (target[i++] - '0');
  // A number must end the path component: "/proc/12ab" gives 0, as does "/proc/meminfo", where i
  // stays at 6, the length of "/proc/".
  const bool ends = i == target.size() || target[i] == '/' || target.compare(i, std::string::npos, " (deleted)") == 0;
  return i > 6 && ends ? pid : 0;
}

// A zombie still has its directory, so it counts as existing until it is reaped.
bool processExists(int pid) {
  struct stat info {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

}  // namespace

DaemonLevel measureDaemon(int pid) {
  DaemonLevel level;
  const std::string status = "\n" + readFile("/proc/" + std::to_string(pid) + "/status");
  level.residentKiB = statusField(status, "VmRSS");
  level.peakResidentKiB = statusField(status, "VmHWM");
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = opendir(directory.c_str());
  // Without a listing, the memory figures already read are still returned.
  if (listing == nullptr) return level;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = readlink((directory + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (length < 0) continue;  // closed meanwhile
    target[length] = '\0';
    if (const int of = procfsPidOf(target)) {
      ++level.keptProcfsDescriptors;
      if (!processExists(of)) ++level.keptForEndedProcesses;
    } else {
      ++level.channelDescriptors;
      std::string kind = target;
      // The bracket of a socket or pipe holds an inode number, which would make each one its own
      // kind; that of an anon_inode names its type and stays.
      if (const std::size_t bracket = kind.find(":[");
          bracket != std::string::npos && kind.rfind("anon_inode", 0) != 0) {
        kind.erase(bracket);  // socket:[123] -> socket
      }
      ++level.channelKinds[kind];
    }
  }
  closedir(listing);
  return level;
}

std::string describe(const DaemonLevel& level) {
  std::ostringstream out;
  out << "VmRSS " << level.residentKiB << " KiB, VmHWM " << level.peakResidentKiB << " KiB, "
      << level.channelDescriptors << " descriptors + " << level.keptProcfsDescriptors << " kept procfs ("
      << level.keptForEndedProcesses << " of ended processes)";
  return out.str();
}

std::string kindsChanged(const DaemonLevel& before, const DaemonLevel& after) {
  // A kind found in one reading only has 0 for the other: sockets 3 then 5 and a new pipe give
  // "pipe 0 -> 1, socket 3 -> 5".
  std::map<std::string, std::pair<int, int>> counts;
  for (const auto& [kind, count] : before.channelKinds) counts[kind].first = count;
  for (const auto& [kind, count] : after.channelKinds) counts[kind].second = count;
  std::string changed;
  for (const auto& [kind, count] : counts) {
    if (count.first == count.second) continue;
    if (!changed.empty()) changed += ", ";
    changed += kind + " " + std::to_string(count.first) + " -> " + std::to_string(count.second);
  }
  return changed;
}

std::vector<int> childrenOf(int pid) {
  std::vector<int> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* listing = opendir(tasks.c_str());
  if (listing == nullptr) return children;
  // The kernel lists children under the thread that created them, so every thread's file is read.
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    std::istringstream in(readFile(tasks + "/" + entry->d_name + "/children"));
    for (int child; in >> child;) children.push_back(child);
  }
  closedir(listing);
  return children;
}

int zombieChildren(int pid) {
  int zombies = 0;
  for (int child : childrenOf(pid)) {
    const std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
    // The command name may itself hold blanks and parentheses, so the last ')' ends it; the state
    // letter stands two characters on.
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') ++zombies;
  }
  return zombies;
}

std::vector<std::string> samplerRecord(const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(readFile("/run/tessary-sandbox/" + name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int logLinesContaining(const std::string& text) {
  int count = 0;
  // Counts lines, not occurrences: a line holding the text twice adds 1.
  for (const std::string& line : daemonLogLines()) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace tessary::e2e
