/*
 * Keeps a small file-based record under one state directory: a log that gains a line per run, and
 * a file per label naming a supervised process. The reader of a job file gives back a pid and a
 * start time, and a caller compares that start time with the one procfs reports now to learn
 * whether the pid still means the same process. Labels become file names unchanged, so
 * isValidLabel has to pass before a label reaches the functions that read or remove a job.
 */
#include "job_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>

#include "system/procfs_read.h"
#include "system/unique_fd.h"

namespace tessary::launchctl {
namespace {

std::string jobPath(const std::string& label) { return std::string(stateDirectory) + "/" + label + ".job"; }

// The backslash is escaped as well, so an argument holding a real tab and one holding a backslash
// followed by "t" stay distinct in the log.
std::string escaped(const std::string& argument) {
  std::string out;
  for (char c : argument) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

bool recordInvocation(const std::vector<std::string>& arguments) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
  for (const std::string& argument : arguments) line += "\t" + escaped(argument);
  line += "\n";

  // The result is ignored because the directory usually exists already; if it could not be made,
  // the open below fails and reports it.
  mkdir(stateDirectory, 0755);
  const std::string path = std::string(stateDirectory) + "/invocations";
  const system::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;
  // One write with O_APPEND: concurrent runs never interleave within a line.
  return write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool isValidLabel(const std::string& label) {
  if (label.empty() || label.size() > 200 || label.front() == '.') return false;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can give for bytes above 127.
  for (unsigned char c : label) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::optional<Job> readJob(const std::string& label) {
  std::ifstream in(jobPath(label));
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) return std::nullopt;
  Job job;
  const char* const last = line.data() + line.size();
  const auto pid = std::from_chars(line.data(), line.data() + space, job.pid);
  // The number must fill all the text before the space, so "12x 5" is refused. Pids of 1 or less
  // are refused too, since kill-style calls give zero and negatives special meanings and 1 is
  // init.
  if (pid.ec != std::errc() || pid.ptr != line.data() + space || job.pid <= 1) return std::nullopt;
  const auto start = std::from_chars(line.data() + space + 1, last, job.startTime);
  if (start.ec != std::errc() || start.ptr != last) return std::nullopt;
  return job;
}

std::optional<unsigned long long> processStartTime(int pid) {
  const Result<system::ProcessDirectory, system::ReadError> directory = system::ProcessDirectory::open(pid);
  if (!directory) return std::nullopt;
  const Result<system::StatFields, system::ReadError> stat = directory.value().stat();
  if (!stat) return std::nullopt;
  return stat.value().startTicks;
}

void removeJob(const std::string& label) { unlink(jobPath(label).c_str()); }

}  // namespace tessary::launchctl
