// Prints, against baselines measured in the same run:
//  1. property-list parse throughput of a 2,000-task document through EnergyMonitor::sample,
//     beside bare pugixml parses of the same bytes: into a copy with the usual flags, and in
//     place into a reused buffer with the flags the reader uses (text embedded in elements);
//  2. the sampler's CPU time per sample over 2,000+ processes (scan, model, document),
//     beside a bare open/read/close scan of /proc/<pid>/stat of the same processes.
// Sleeping children are started to reach 2,000 processes when fewer exist, and ended after.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "energy/energy_monitor.h"
#include "energy_model.h"
#include "platform/fake/recording_log.h"
#include "plist_writer.h"
#include "proc_scanner.h"

extern char** environ;

namespace {

using namespace tessary;

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string twoThousandTaskDocument() {
  std::vector<sampler::TaskImpact> tasks;
  for (int i = 0; i < 2000; ++i) {
    tasks.push_back({1000 + i, "process-" + std::to_string(i), 0.001 * (i + 1), 1.25 * i, 0.5 * i});
  }
  std::string document;
  sampler::appendSampleDocument(document, 5'000'000'000, tasks);
  return document;
}

template <class Work>
double throughput(const std::string& document, Work work) {
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  while (seconds(std::chrono::steady_clock::now() - start) < 1.0) {
    work();
    ++rounds;
  }
  return static_cast<double>(document.size()) * rounds / seconds(std::chrono::steady_clock::now() - start) / 1e6;
}

int countProcesses() {
  int count = 0;
  DIR* directory = opendir("/proc");
  while (const dirent* item = readdir(directory)) count += item->d_name[0] >= '1' && item->d_name[0] <= '9';
  closedir(directory);
  return count;
}

// The baseline: every /proc/<pid>/stat opened, read and closed.
std::size_t bareStatScan() {
  std::size_t bytes = 0;
  char buffer[1024];
  DIR* directory = opendir("/proc");
  while (const dirent* item = readdir(directory)) {
    if (item->d_name[0] < '1' || item->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + item->d_name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) bytes += static_cast<std::size_t>(n);
    close(fd);
  }
  closedir(directory);
  return bytes;
}

}  // namespace

int main() {
  // 1. Parsing.
  const std::string document = twoThousandTaskDocument();
  platform::fake::RecordingLog log;
  std::size_t readings = 0;
  const double sampleRate = throughput(document, [&] { readings += energy::EnergyMonitor::sample(document, log)->readings.size(); });
  const double pugiRate = throughput(document, [&] {
    pugi::xml_document xml;
    xml.load_buffer(document.data(), document.size(), pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol);
  });
  std::string buffer;
  const double pugiInPlaceRate = throughput(document, [&] {
    buffer.assign(document);
    pugi::xml_document xml;
    xml.load_buffer_inplace(buffer.data(), buffer.size(),
                            pugi::parse_cdata | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single,
                            pugi::encoding_utf8);
  });
  // Both pugixml rows run with the page cache the reader installs for pugixml (outside
  // sanitizer builds), as the reader does.
  std::printf("parse: %zu-byte document with 2000 tasks\n", document.size());
  std::printf("  EnergyMonitor::sample       %8.1f MB/s  (target >= 300)\n", sampleRate);
  std::printf("  bare pugixml, copy          %8.1f MB/s  baseline; sample/baseline = %.2f\n", pugiRate,
              sampleRate / pugiRate);
  std::printf("  bare pugixml, in place      %8.1f MB/s  the reader's parse alone; sample/in-place = %.2f\n",
              pugiInPlaceRate, sampleRate / pugiInPlaceRate);

  // 2. The sampler's cost per sample.
  std::vector<pid_t> sleepers;
  char sleep[] = "/bin/sleep";
  char duration[] = "600";
  char* argv[] = {sleep, duration, nullptr};
  while (countProcesses() + static_cast<int>(sleepers.size()) < 2100 && sleepers.size() < 2100) {
    pid_t pid = 0;
    if (posix_spawn(&pid, sleep, nullptr, nullptr, argv, environ) != 0) break;
    sleepers.push_back(pid);
  }
  usleep(300'000);
  const int processes = countProcesses();
  sampler::ProcScanner scanner;
  scanner.scan();
  constexpr int rounds = 40;
  std::string out;
  double start = cpuSeconds();
  std::size_t tasks = 0;
  for (int i = 0; i < rounds; ++i) {
    const std::vector<sampler::ProcessTimes> times = scanner.scan();
    tasks += times.size();
    out.clear();
    sampler::appendSampleDocument(out, 5'000'000'000, sampler::energyImpacts(times, 5'000'000'000, 100, std::nullopt));
  }
  const double samplerCpu = (cpuSeconds() - start) / rounds;
  start = cpuSeconds();
  std::size_t bytes = 0;
  for (int i = 0; i < rounds; ++i) bytes += bareStatScan();
  const double bareCpu = (cpuSeconds() - start) / rounds;
  std::printf("sampler: %d processes (%zu started for the run), %zu tasks per sample\n", processes, sleepers.size(),
              tasks / rounds);
  std::printf("  sampler CPU per sample   %8.2f ms\n", samplerCpu * 1e3);
  std::printf("  bare stat scan           %8.2f ms  baseline; sampler/baseline = %.2f (target <= 2)\n",
              bareCpu * 1e3, samplerCpu / bareCpu);

  for (pid_t pid : sleepers) kill(pid, SIGKILL);
  for (pid_t pid : sleepers) waitpid(pid, nullptr, 0);
  return readings > 0 && bytes > 0 ? 0 : 1;
}
