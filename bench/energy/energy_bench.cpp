// Prints, against baselines measured in the same run:
//  1. the reader's throughput on a 50,000-task document in the stand-in's form, as the daemon
//     reads it (in place, checks and readings included), beside bare pugixml parsing the same
//     bytes in place into a reused buffer, rows interleaved;
//  2. the sampler's CPU time per sample (scan, model, document) with 2,000, 20,000 and 50,000
//     processes, beside a bare open/read/close scan of /proc/<pid>/stat of the same processes.
// Sleeping processes are made (a sleeper farm) to reach each count when fewer exist, and
// ended after; where more already exist, the row says how many it saw.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "energy/energy_sample.h"
#include "energy_model.h"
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

// A document like the stand-in writes for `tasks` processes: names of kernel threads,
// daemons and programs, figures of all sizes.
std::string sampleDocument(int tasks) {
  static const char* const names[] = {"kworker/3:1-events", "systemd-journal", "bash",        "Web Content",
                                      "tessary-sleeper",    "chrome",          "rcu_preempt", "pipewire-pulse"};
  sampler::IntervalEnergy energy;
  energy.source = sampler::EnergySource::powercap;
  energy.packageJoules = 61.25;
  energy.idleWatts = 4.5;
  for (int i = 0; i < tasks; ++i) {
    energy.tasks.push_back({1000 + i, names[i % 8], i % 3 == 0 ? 0 : 0.37 * i, 0.011 * (i % 97), 0.5 * (i % 31)});
  }
  std::string document;
  sampler::appendSampleDocument(document, {5'000'000'000, 1'800'000'000}, energy);
  return document;
}

// Megabytes per second of `work` on `bytes` over about `seconds`.
template <class Work>
double throughput(std::size_t bytes, double seconds, Work& work) {
  const auto start = std::chrono::steady_clock::now();
  int rounds = 0;
  while (rounds == 0 || elapsedSeconds(std::chrono::steady_clock::now() - start) < seconds) {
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

// The reader against bare pugixml on the same bytes, in turns of short slices so that a
// change in the machine's load falls on both alike; medians of each row and of the ratios.
bool benchParse(int turns, double slice) {
  constexpr int tasks = 50'000;
  std::string document = sampleDocument(tasks);
  // The stand-in's names need no references, so the in-place read leaves the bytes as they
  // are and the same buffer serves every round, as the stream's buffer serves the daemon.
  std::size_t readings = 0;
  std::string buffer;
  std::function<void()> reader = [&] {
    const std::optional<energy::EnergySample> sample = energy::parseEnergySampleInPlace(document);
    readings += sample ? sample->readings.size() : 0;
  };
  std::function<void()> pugiInPlace = [&] {
    buffer.assign(document);
    pugi::xml_document xml;
    xml.load_buffer_inplace(buffer.data(), buffer.size(),
                            pugi::parse_cdata | pugi::parse_embed_pcdata | pugi::parse_ws_pcdata_single,
                            pugi::encoding_utf8);
  };
  std::vector<double> readerRates, pugiRates, ratios;
  for (int turn = 0; turn < turns; ++turn) {
    readerRates.push_back(throughput(document.size(), slice, reader));
    pugiRates.push_back(throughput(document.size(), slice, pugiInPlace));
    ratios.push_back(readerRates.back() / pugiRates.back());
  }
  std::printf("parse: %zu-byte document with %d tasks, %d interleaved turns of %.2f s a row (medians)\n",
              document.size(), tasks, turns, slice);
  // The best turn as well: on a shared machine the median says as much about the load.
  std::printf("  the reader, in place        %8.1f MB/s  best turn %.1f  (target >= 600)\n", median(readerRates),
              *std::max_element(readerRates.begin(), readerRates.end()));
  std::printf("  bare pugixml, in place      %8.1f MB/s  best turn %.1f  reader/pugixml = %.2f\n", median(pugiRates),
              *std::max_element(pugiRates.begin(), pugiRates.end()), median(ratios));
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
    char path[300];
    std::snprintf(path, sizeof path, "/proc/%s/stat", item->d_name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) bytes += static_cast<std::size_t>(n);
    close(fd);
  }
  closedir(directory);
  return bytes;
}

// Sleeping processes from the sleeper farm, ended when this is dropped.
class Farm {
 public:
  explicit Farm(long count) {
    if (count <= 0) return;
    int input[2], output[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    char program[] = TESSARY_SLEEPER_FARM;
    std::string countText = std::to_string(count), seconds = "900";
    char* argv[] = {program, countText.data(), seconds.data(), nullptr};
    if (posix_spawn(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    close(output[1]);
    stdin_ = input[1];
    char line[32] = {};
    if (pid_ > 0 && read(output[0], line, sizeof line - 1) <= 0) line[0] = '\0';
    close(output[0]);
  }
  ~Farm() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// The sampler's cost per sample against the bare scan, with about `target` processes.
void benchSampler(int target) {
  Farm farm(target - countProcesses());
  const int processes = countProcesses();
  sampler::ProcScanner scanner;
  sampler::EnergyModel model(false);
  scanner.scan();
  const int rounds = std::max(5, 200'000 / std::max(processes, 1));
  std::string document;
  std::size_t tasks = 0;
  std::size_t bytes = 0;
  std::vector<double> ratios, samplerCosts, bareCosts;
  // Interleaved, so that both rows see the same machine.
  for (int round = 0; round < rounds; ++round) {
    double start = cpuSeconds();
    std::vector<sampler::ProcessActivity> activity = scanner.scan();
    tasks += activity.size();
    document.clear();
    sampler::appendSampleDocument(document, {5'000'000'000, 1'800'000'000},
                                  model.interval(std::move(activity), 5'000'000'000, std::nullopt));
    samplerCosts.push_back(cpuSeconds() - start);
    start = cpuSeconds();
    bytes += bareStatScan();
    bareCosts.push_back(cpuSeconds() - start);
    ratios.push_back(samplerCosts.back() / bareCosts.back());
  }
  std::printf("sampler: %d processes (target %d), %zu tasks and %zu document bytes per sample, %zu descriptors kept\n",
              processes, target, tasks / static_cast<std::size_t>(rounds), document.size(), scanner.keptDescriptors());
  std::printf("  sampler CPU per sample   %8.2f ms\n", median(samplerCosts) * 1e3);
  std::printf("  bare stat scan           %8.2f ms  baseline; sampler/baseline = %.2f (target <= 1.5)\n",
              median(bareCosts) * 1e3, median(ratios));
  if (bytes == 0) std::printf("  (the bare scan read nothing)\n");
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
  const int turns = parseOnly && argc > 2 ? std::atoi(argv[2]) : 11;
  if (!benchParse(turns, parseOnly && argc > 2 ? 0.01 : 0.3)) return 1;
  if (parseOnly) return 0;
  for (const int processes : {2'000, 20'000, 50'000}) benchSampler(processes);
  return 0;
}
