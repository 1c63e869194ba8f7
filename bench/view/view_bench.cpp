// CPU per refresh of the live view, with the daemon and its sampler that serve it, beside
// procps top, htop and btop showing the same processes in the same run, at 2,000 and 20,000
// extra sleeping processes that the bench starts and ends itself.
//
// Each viewer runs alone in a tmux terminal of 200x50, refreshing every second (top -d 1,
// htop -d 10, btop with update_ms = 1000, tessary top -d 1); after a few seconds to settle, its
// user plus system CPU (from /proc/<pid>/stat, its threads included) is read over a window of
// seconds, and divided by the refreshes of the window. For the view, the daemon's CPU and the
// sampler's (the daemon serves nobody else here) count with it. Rounds alternate the viewers so
// that all see the same machine; each figure is the median over rounds. Run inside the sandbox
// (scripts/bench view does), as root, so that every viewer sees every process.
//
//   tessary-view-bench [extra-processes...]     default: 2000 20000
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "procfs_baselines.h"
#include "sleeper_farm.h"

namespace {

using tessary::bench::cpuSeconds;
using tessary::bench::listPids;
using tessary::bench::SleeperFarm;

constexpr double targetRatio = 1.0;  // the view and the daemon together: at most top's CPU
constexpr int settleSeconds = 4;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string commandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    pclose(pipe);
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
  return output;
}

// The pid of a process named `name` whose parent is `parent`, or -1.
pid_t childNamed(pid_t parent, const std::string& name) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (const dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != name) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) found = pid;
  }
  closedir(proc);
  return found;
}

struct Viewer {
  std::string label;
  std::string command;                    // run in the terminal with exec
  std::vector<double> cpuPerRefresh;      // seconds: the viewer (and for ours, the daemon and sampler)
  std::vector<double> ownPerRefresh;      // the viewer alone
  std::vector<double> daemonPerRefresh;   // ours: the daemon
  std::vector<double> samplerPerRefresh;  // ours: its sampler
  bool ours = false;
  bool failed = false;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class Terminal {
 public:
  explicit Terminal(const std::string& dir) : socket_(dir + "/tmux.socket") {}
  ~Terminal() { tmux("kill-server"); }
  int tmux(const std::string& arguments) const {
    return std::system(("tmux -S " + socket_ + " -f /dev/null " + arguments + " >/dev/null 2>&1").c_str());
  }
  pid_t start(const std::string& command) const {
    tmux("kill-session -t bench");
    if (tmux("new-session -d -s bench -x 200 -y 50 '" + command + "'") != 0) return -1;
    return static_cast<pid_t>(
        std::atoi(commandOutput("tmux -S " + socket_ + " display -p -t bench '#{pane_pid}'").c_str()));
  }
  void stop() const { tmux("kill-session -t bench"); }

 private:
  std::string socket_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::size_t>(std::atol(argv[i])));
  if (sizes.empty()) sizes = {2000, 20000};
  const char* sandbox = std::getenv("TESSARY_SANDBOX");
  if (sandbox == nullptr) {
    std::printf("view bench: run inside the sandbox (scripts/bench view); no daemon pid found\n");
    return 77;
  }
  const pid_t daemon = static_cast<pid_t>(std::atoi(readFile(std::string(sandbox) + "/daemon.pid").c_str()));
  for (const char* tool : {"/usr/bin/tmux", "/usr/bin/top", "/usr/bin/htop", "/usr/bin/btop"}) {
    if (access(tool, X_OK) != 0) {
      std::printf("view bench: %s is not installed (scripts/install-deps)\n", tool);
      return 77;
    }
  }
  char work[] = "/tmp/tessary-view-bench.XXXXXX";
  if (mkdtemp(work) == nullptr) return 1;
  const std::string dir = work;
  // Each viewer's own settings: a second between refreshes, nothing from the machine's user.
  std::system(("mkdir -p " + dir + "/config/btop").c_str());
  std::ofstream(dir + "/config/btop/btop.conf") << "update_ms = 1000\nproc_tree = False\n";
  const std::string environment =
      "exec env HOME=" + dir + " XDG_CONFIG_HOME=" + dir + "/config LANG=C.UTF-8 TERM=tmux-256color ";
  Terminal terminal(dir);
  const int windowSeconds = 10;
  int status = 0;

  for (std::size_t size : sizes) {
    if (!tessary::bench::pidMaxLeavesRoomFor(static_cast<long>(size))) continue;
    SleeperFarm sleepers(TESSARY_SLEEPER_FARM, static_cast<long>(size));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t processes = listPids().size();
    std::vector<Viewer> viewers = {
        {"tessary top -d 1", environment + "/usr/bin/tessary top -d 1", {}, {}, {}, {}, true},
        {"top -d 1", environment + "top -d 1", {}, {}, {}, {}, false},
        {"htop -d 10", environment + "htop -d 10", {}, {}, {}, {}, false},
        {"btop (update_ms 1000)", environment + "btop", {}, {}, {}, {}, false},
    };
    const int rounds = size >= 10000 ? 3 : 5;
    for (int round = 0; round < rounds; ++round) {
      for (Viewer& viewer : viewers) {
        if (viewer.failed) continue;
        const pid_t pid = terminal.start(viewer.command);
        std::this_thread::sleep_for(std::chrono::seconds(settleSeconds));
        if (pid <= 0 || kill(pid, 0) != 0) {
          std::printf("  %s did not start\n", viewer.label.c_str());
          viewer.failed = true;
          terminal.stop();
          continue;
        }
        const pid_t sampler = viewer.ours ? childNamed(daemon, "powermetrics") : -1;
        const double own = cpuSeconds(pid), served = cpuSeconds(daemon), sampled = cpuSeconds(sampler);
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // One refresh a second.
        const double refreshes = seconds;
        const double ownCpu = (cpuSeconds(pid) - own) / refreshes;
        const double daemonCpu = viewer.ours ? (cpuSeconds(daemon) - served) / refreshes : 0;
        const double samplerCpu = viewer.ours && sampler > 0 ? (cpuSeconds(sampler) - sampled) / refreshes : 0;
        viewer.ownPerRefresh.push_back(ownCpu);
        viewer.daemonPerRefresh.push_back(daemonCpu);
        viewer.samplerPerRefresh.push_back(samplerCpu);
        viewer.cpuPerRefresh.push_back(ownCpu + daemonCpu + samplerCpu);
        terminal.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    std::printf("== %ld extra sleeping processes started (%zu on the machine), %d rounds of %d s\n", sleepers.started(),
                processes, rounds, windowSeconds);
    std::printf("  %-34s %14s %16s\n", "", "CPU/refresh", "CPU/process");
    for (const Viewer& viewer : viewers) {
      const double cpu = median(viewer.cpuPerRefresh);
      std::printf("  %-34s %11.1f ms %13.2f us\n", viewer.label.c_str(), cpu * 1e3,
                  cpu / static_cast<double>(processes) * 1e6);
      if (viewer.ours) {
        std::printf("  %-34s %11.1f ms   (the view alone)\n", "  of which the view",
                    median(viewer.ownPerRefresh) * 1e3);
        std::printf("  %-34s %11.1f ms\n", "  of which the daemon", median(viewer.daemonPerRefresh) * 1e3);
        std::printf("  %-34s %11.1f ms\n", "  of which the sampler", median(viewer.samplerPerRefresh) * 1e3);
      }
    }
    const double ours = median(viewers[0].cpuPerRefresh), top = median(viewers[1].cpuPerRefresh);
    if (viewers[0].failed || viewers[1].failed || top <= 0) {
      std::printf("  no ratio: a viewer failed or took no measurable CPU\n");
      status = 1;
      continue;
    }
    std::printf(
        "  at %zu: (view + daemon + sampler) / top = %.2f, the view alone / top = %.2f, "
        "htop / top = %.2f, btop / top = %.2f (target: at most %.1f)\n",
        size, ours / top, median(viewers[0].ownPerRefresh) / top, median(viewers[2].cpuPerRefresh) / top,
        median(viewers[3].cpuPerRefresh) / top, targetRatio);
  }
  std::system(("rm -rf " + dir).c_str());
  return status;
}
