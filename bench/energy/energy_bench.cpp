// Prints, against baselines measured in the same run:
//  1. property-list parse throughput of a 2,000-task document through EnergyMonitor::sample,
//     beside bare pugixml parses of the same bytes: into a copy with the usual flags, and in
//     place into a reused buffer (text embedded in elements), rows interleaved;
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

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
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

double elapsedSeconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  sampler::appendSampleDocument(document, {5'000'000'000, 1'800'000'000, 0, false}, tasks);
  return document;
}

// Documents parsed per second by `work` over about `seconds`, as megabytes per second.
template <class Work>
double throughput(std::size_t bytes, double seconds, Work& work) {
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  while (elapsedSeconds(std::chrono::steady_clock::now() - start) < seconds) {
    work();
    ++rounds;
  }
  return static_cast<double>(bytes) * rounds / elapsedSeconds(std::chrono::steady_clock::now() - start) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The reader against bare pugixml on the same bytes. The rows take turns in short slices,
// so that a change in the machine's load falls on all of them alike; each ratio is taken
// within one turn, and the medians are printed.
bool benchParse(int turns, double slice) {
  const std::string document = twoThousandTaskDocument();
  platform::fake::RecordingLog log;
  std::size_t readings = 0;
  std::string buffer;
  std::function<void()> sample = [&] { readings += energy::EnergyMonitor::sample(document, log)->readings.size(); };
  std::function<void()> pugiCopy = [&] {
    pugi::xml_document xml;
    xml.load_buffer(document.data(), document.size(), pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol);
  };
  // The parse the reader's checks would need from pugixml: in place in a reused copy, text
  // embedded in its elements, whitespace-only text dropped.
  std::function<void()> pugiInPlace = [&] {
    buffer.assign(document);
    pugi::xml_document xml;
    xml.load_buffer_inplace(buffer.data(), buffer.size(),
                            pugi::parse_cdata | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single,
                            pugi::encoding_utf8);
  };
  std::vector<double> sampleRates, copyRates, inPlaceRates, toCopy, toInPlace;
  for (int turn = 0; turn < turns; ++turn) {
    sampleRates.push_back(throughput(document.size(), slice, sample));
    copyRates.push_back(throughput(document.size(), slice, pugiCopy));
    inPlaceRates.push_back(throughput(document.size(), slice, pugiInPlace));
    toCopy.push_back(sampleRates.back() / copyRates.back());
    toInPlace.push_back(sampleRates.back() / inPlaceRates.back());
  }
  std::printf("parse: %zu-byte document with 2000 tasks, %d interleaved turns of %.2f s a row (medians)\n",
              document.size(), turns, slice);
  std::printf("  EnergyMonitor::sample       %8.1f MB/s  (target >= 300)\n", median(sampleRates));
  std::printf("  bare pugixml, copy          %8.1f MB/s  sample/copy = %.2f\n", median(copyRates), median(toCopy));
  std::printf("  bare pugixml, in place      %8.1f MB/s  sample/in-place = %.2f (target >= 0.6)\n",
              median(inPlaceRates), median(toInPlace));
  return readings > 0;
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

int main(int argc, char** argv) {
  // Freed memory stays with the process, for every row alike: otherwise glibc hands a parse's
  // pages back as the heap shrinks and the next parse faults them in again, which measures
  // the kernel more than the parsers.
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  // "parse [turns]": the parse rows alone, e.g. for a run under callgrind.
  const bool parseOnly = argc > 1 && std::strcmp(argv[1], "parse") == 0;
  const int turns = parseOnly && argc > 2 ? std::atoi(argv[2]) : 15;
  if (!benchParse(turns, parseOnly && argc > 2 ? 0.01 : 0.2)) return 1;
  if (parseOnly) return 0;

  // 2. The sampler's cost per sample.
  std::vector<pid_t> sleepers;
  char sleep[] = "/bin/sleep";
  char duration[] = "600";
  char* sleepArguments[] = {sleep, duration, nullptr};
  while (countProcesses() + static_cast<int>(sleepers.size()) < 2100 && sleepers.size() < 2100) {
    pid_t pid = 0;
    if (posix_spawn(&pid, sleep, nullptr, nullptr, sleepArguments, environ) != 0) break;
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
    sampler::appendSampleDocument(out, {5'000'000'000, 1'800'000'000, 0, false}, sampler::energyImpacts(times, 5'000'000'000, 100, std::nullopt));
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
  return bytes > 0 ? 0 : 1;
}
