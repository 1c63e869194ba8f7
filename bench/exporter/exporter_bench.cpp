// CPU per scrape per process: tessary-exporter plus the daemon it asks, against Debian's
// prometheus-process-exporter scraping the same processes in the same run, at 2,000 and
// 20,000 extra sleeping processes that the bench starts and ends itself, and the exporter's
// resident memory at each.
//
// Both exporters group by process name. The baseline runs with -threads=false and
// -gather-smaps=false (no per-thread series, no smaps reads: the figures ours offers, which
// makes the baseline cheaper and the comparison stricter); its defaults are measured too.
// CPU is user plus system time from /proc/<pid>/stat, which also holds the time of threads
// that have ended. Rounds alternate the exporters so both see the same machine; the figure is
// the median over rounds. Run inside the sandbox (scripts/bench exporter does).
//
//   tessary-exporter-bench [extra-processes...]     default: 2000 20000
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "procfs_baselines.h"
#include "sleeper_farm.h"

extern char** environ;

namespace {

using tessary::bench::cpuSeconds;
using tessary::bench::listPids;
using tessary::bench::SleeperFarm;

using Clock = std::chrono::steady_clock;

constexpr double targetRatio = 10;

pid_t spawn(const std::vector<std::string>& arguments, const char* output = "/dev/null",
            const char* error = "/dev/null") {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, error, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitFor(pid);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One exporter under measurement: its processes, the URL, and the figures of each round.
struct Subject {
  Subject(std::string label, std::vector<pid_t> processes, std::string url, std::size_t scrapesPerRound)
      : label(std::move(label)),
        processes(std::move(processes)),
        url(std::move(url)),
        scrapesPerRound(scrapesPerRound) {}

  std::string label;
  std::vector<pid_t> processes;  // whose CPU counts
  std::string url;
  std::size_t scrapesPerRound;
  std::vector<double> cpuPerScrape;     // seconds
  std::vector<double> wallPerScrape;    // seconds
  std::vector<double> ownCpuPerScrape;  // the first process alone (ours: the exporter without the daemon)
  std::size_t lastBytes = 0;
  bool failed = false;

  double cpu() const {
    double total = 0;
    for (pid_t pid : processes) total += cpuSeconds(pid);
    return total;
  }
};

bool scrape(Subject& subject, const std::string& body) {
  const pid_t curl = spawn({"curl", "-sf", "-o", body, subject.url});
  const bool ok = curl > 0 && waitFor(curl) == 0;
  if (ok) subject.lastBytes = readFile(body).size();
  return ok;
}

void round(Subject& subject, const std::string& body) {
  if (subject.failed) return;
  const double cpuBefore = subject.cpu();
  const double ownBefore = cpuSeconds(subject.processes[0]);
  const Clock::time_point begin = Clock::now();
  for (std::size_t i = 0; i < subject.scrapesPerRound; ++i) {
    if (!scrape(subject, body)) {
      std::printf("  %s: a scrape failed\n", subject.label.c_str());
      subject.failed = true;
      return;
    }
  }
  const double scrapes = static_cast<double>(subject.scrapesPerRound);
  subject.wallPerScrape.push_back(std::chrono::duration<double>(Clock::now() - begin).count() / scrapes);
  subject.cpuPerScrape.push_back((subject.cpu() - cpuBefore) / scrapes);
  subject.ownCpuPerScrape.push_back((cpuSeconds(subject.processes[0]) - ownBefore) / scrapes);
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Waits until `url` answers; false after 20 s.
bool ready(const std::string& url) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const pid_t curl = spawn({"curl", "-sf", "-o", "/dev/null", url});
    if (curl > 0 && waitFor(curl) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A /proc/<pid>/status figure in kilobytes; -1 when absent.
long statusKilobytes(pid_t pid, const char* key) {
  const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(std::string("\n") + key + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(key) + 2);
}

pid_t daemonPid() {
  const char* sandbox = std::getenv("TESSARY_SANDBOX");
  if (sandbox == nullptr) return -1;
  return static_cast<pid_t>(std::atoi(readFile(std::string(sandbox) + "/daemon.pid").c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {2000, 20000};
  const pid_t daemon = daemonPid();
  if (daemon <= 0) {
    std::printf("exporter bench: run inside the sandbox (scripts/bench exporter); no daemon pid found\n");
    return 77;
  }
  if (access("/usr/bin/prometheus-process-exporter", X_OK) != 0) {
    std::printf("exporter bench: prometheus-process-exporter is not installed (scripts/install-deps)\n");
    return 77;
  }
  char work[] = "/tmp/tessary-exporter-bench.XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;
  const std::string config = dir + "/process-exporter.yml";
  std::ofstream(config) << "process_names:\n  - name: \"{{.Comm}}\"\n    cmdline:\n    - '.+'\n";

  const std::string oursLog = dir + "/ours.log";
  const pid_t ours =
      spawn({TESSARY_EXPORTER, "--listen", "127.0.0.1:0", "--min-interval", "0"}, "/dev/null", oursLog.c_str());
  std::string oursUrl;
  for (int attempt = 0; attempt < 100 && oursUrl.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string log = readFile(oursLog);
    const std::size_t at = log.find("http://");
    if (at != std::string::npos) oursUrl = log.substr(at, log.find('\n', at) - at);
  }
  const int port = 20000 + static_cast<int>(getpid() % 20000);
  const std::string leanUrl = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  const std::string fullUrl = "http://127.0.0.1:" + std::to_string(port + 1) + "/metrics";
  const pid_t lean = spawn({"prometheus-process-exporter", "-config.path", config, "-threads=false",
                            "-gather-smaps=false", "-web.listen-address", "127.0.0.1:" + std::to_string(port)});
  const pid_t full = spawn({"prometheus-process-exporter", "-config.path", config, "-web.listen-address",
                            "127.0.0.1:" + std::to_string(port + 1)});
  int status = 0;
  if (oursUrl.empty() || !ready(oursUrl) || !ready(leanUrl) || !ready(fullUrl)) {
    std::printf("exporter bench: an exporter did not start\n");
    status = 1;
  }

  for (std::size_t size : sizes) {
    if (status != 0) break;
    if (!tessary::bench::pidMaxLeavesRoomFor(static_cast<long>(size))) continue;
    SleeperFarm sleepers(TESSARY_SLEEPER_FARM, static_cast<long>(size));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t processes = listPids().size();
    // Enough scrapes per round that each side spends well over the 10 ms tick of its clock.
    const std::size_t oursScrapes = size >= 10000 ? 5 : 20;
    Subject subjects[] = {{"tessary-exporter + daemon", {ours, daemon}, oursUrl, oursScrapes},
                          {"process-exporter (lean)", {lean}, leanUrl, size >= 10000 ? 1u : 3u},
                          {"process-exporter (defaults)", {full}, fullUrl, 1u}};
    const std::string body = dir + "/body";
    for (Subject& subject : subjects) {  // warm: identity caches, the first look at each process
      for (int i = 0; i < 2; ++i) scrape(subject, body);
    }
    const int rounds = size >= 10000 ? 3 : 5;
    for (int r = 0; r < rounds; ++r) {
      for (Subject& subject : subjects) round(subject, body);
    }
    std::printf("== %ld extra sleeping processes started (%zu on the machine), %d rounds\n", sleepers.started(),
                processes, rounds);
    std::printf("  %-30s %12s %14s %12s %10s\n", "", "CPU/scrape", "CPU/process", "wall/scrape", "bytes");
    for (const Subject& subject : subjects) {
      const double cpu = median(subject.cpuPerScrape);
      std::printf("  %-30s %9.1f ms %11.2f us %9.1f ms %10zu\n", subject.label.c_str(), cpu * 1e3,
                  cpu / static_cast<double>(processes) * 1e6, median(subject.wallPerScrape) * 1e3, subject.lastBytes);
    }
    // The highest since it started: at the largest scale so far, a scrape's whole snapshot.
    std::printf("  tessary-exporter resident: %.1f MB now, %.1f MB at most (target at most 20 MB), %.1f MB its own\n",
                static_cast<double>(statusKilobytes(ours, "VmRSS")) / 1024.0,
                static_cast<double>(statusKilobytes(ours, "VmHWM")) / 1024.0,
                static_cast<double>(statusKilobytes(ours, "RssAnon")) / 1024.0);
    std::printf("  %-30s %9.1f ms %11.2f us   (of the line above)\n", "  tessary-exporter alone",
                median(subjects[0].ownCpuPerScrape) * 1e3,
                median(subjects[0].ownCpuPerScrape) / static_cast<double>(processes) * 1e6);
    const double oursCpu = median(subjects[0].cpuPerScrape);
    if (subjects[0].failed || subjects[1].failed || oursCpu <= 0) {
      std::printf("  no ratio: a scrape failed or took no measurable CPU\n");
      status = 1;
      continue;
    }
    std::printf("  at %zu: process-exporter lean/ours = %.1fx, defaults/ours = %.1fx (target: at least %.0fx)\n", size,
                median(subjects[1].cpuPerScrape) / oursCpu, median(subjects[2].cpuPerScrape) / oursCpu, targetRatio);
  }
  stop(ours);
  stop(lean);
  stop(full);
  std::system(("rm -rf " + dir).c_str());
  return status;
}
