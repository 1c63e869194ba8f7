#include "job_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "system/unique_fd.h"

namespace tessary::launchctl {
namespace {

std::string jobPath(const std::string& label) { return std::string(stateDirectory) + "/" + label + ".job"; }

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

  mkdir(stateDirectory, 0755);
  const std::string path = std::string(stateDirectory) + "/invocations";
  const system::UniqueFd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;
  // One write with O_APPEND: concurrent runs never interleave within a line.
  return write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool isValidLabel(const std::string& label) {
  if (label.empty() || label.size() > 200 || label.front() == '.') return false;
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
  if (pid.ec != std::errc() || pid.ptr != line.data() + space || job.pid <= 1) return std::nullopt;
  const auto start = std::from_chars(line.data() + space + 1, last, job.startTime);
  if (start.ec != std::errc() || start.ptr != last) return std::nullopt;
  return job;
}

std::optional<unsigned long long> processStartTime(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold blanks and parentheses: count fields after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long value = 0;
  const auto parsed = std::from_chars(field.data(), field.data() + field.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != field.data() + field.size()) return std::nullopt;
  return value;
}

void removeJob(const std::string& label) { unlink(jobPath(label).c_str()); }

}  // namespace tessary::launchctl
