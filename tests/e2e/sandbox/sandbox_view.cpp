#include "sandbox_view.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tessary::e2e {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool pathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> daemonLogLines(int lowestPriority) {
  std::vector<std::string> lines;
  std::istringstream in(readFile("/run/tessary-sandbox/daemon.log"));
  for (std::string line; std::getline(in, line);) {
    // "<N>" with a syslog priority; a line without one (a child's own) counts as an error.
    int priority = 3;
    if (line.size() >= 3 && line[0] == '<' && line[1] >= '0' && line[1] <= '7' && line[2] == '>') {
      priority = line[1] - '0';
      line.erase(0, 3);
    }
    if (priority <= lowestPriority) lines.push_back(line);
  }
  return lines;
}

int daemonPid() { return std::atoi(readFile("/run/tessary-sandbox/daemon.pid").c_str()); }

std::optional<int> daemonStatus() {
  const std::string text = readFile("/run/tessary-sandbox/daemon.status");
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::atoi(text.c_str());
}

std::vector<LaunchctlRun> launchctlRuns() {
  std::vector<LaunchctlRun> runs;
  std::istringstream in(readFile("/run/tessary-launchctl/invocations"));
  for (std::string line; std::getline(in, line);) {
    LaunchctlRun run;
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, field, '\t');
    run.startedNanoseconds = std::stoll(field);
    while (std::getline(fields, field, '\t')) run.arguments.push_back(field);
    runs.push_back(run);
  }
  return runs;
}

std::int64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::uint32_t> effectiveUid(int pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream ids(line.substr(4));
      std::uint32_t real = 0, effective = 0;
      if (ids >> real >> effective) return effective;
    }
  }
  return std::nullopt;
}

CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, got);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tessary::e2e
