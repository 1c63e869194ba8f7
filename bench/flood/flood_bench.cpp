// A signed client's `version` while 8 unsigned processes of another user connect and close as
// fast as they can, against the same client with no flood, measured in the same run; and the
// channel's resident memory after the flood against before it. The channel and the gate are
// the daemon's own, in the secure configuration (the client setgid to the client group).
//   tessary-flood-bench [samples] [flood seconds]      (as root)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gate/code_signing_connection_gate.h"
#include "platform/linux/asio_dispatch.h"
#include "platform/linux/procfs_peer_probe.h"
#include "platform/linux/unix_listener.h"
#include "protocol/helper_service.h"
#include "service/listener.h"

namespace {

using namespace tessary;
// Two different ids keep the flood and the measured client apart as separate users; each number
// also serves as the process's group id.
constexpr unsigned flooderUid = 65534, clientUid = 1000;

// Reads this process's own memory. The listener, gate and delegate run here, while the clients and
// flooders are separate processes whose memory is not counted.
long residentKiB() {
  std::ifstream status("/proc/self/status");
  // The prefix is six characters long; atol then skips the padding and stops at the unit, so
  // "VmRSS:   5120 kB" gives 5120.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Connect and close in a loop as another user, until killed.
pid_t startFlooder(const std::string& path) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The group goes first, because a process that has given up uid 0 may no longer change its group
  // freely.
  if (setresgid(flooderUid, flooderUid, flooderUid) != 0 || setresuid(flooderUid, flooderUid, flooderUid) != 0)
    _exit(2);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the last zero of the cleared struct as
  // terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  for (;;) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // refused or not, again
      close(fd);
    }
  }
}

// Times are in milliseconds and cover answered calls only; they stay 0 when no call was answered.
struct Figures {
  double median = 0, p99 = 0, worst = 0;
  long failed = 0;
};

// Runs the setgid client as another user: its round trips in milliseconds.
Figures runClient(const std::string& client, const std::string& path, long samples) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    // The exec that follows raises the effective group again through the setgid bit on the
    // client's file, so the client runs as an ordinary user with the client group.
    if (setresgid(clientUid, clientUid, clientUid) != 0 || setresuid(clientUid, clientUid, clientUid) != 0) _exit(2);
    const std::string count = std::to_string(samples);
    execl(client.c_str(), client.c_str(), path.c_str(), count.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; the parent then reads no output and returns zeroed figures.
    _exit(3);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(out[1]);
  std::string text;
  char chunk[4096];
  // The pipe is drained before waitpid: a client blocked on a full pipe would never exit.
  for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::vector<double> times;
  Figures figures;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    // A last line without a newline is still parsed, and the loop then ends.
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("failed", 0) == 0) {
      ++figures.failed;
      std::fprintf(stderr, "%s\n", line.c_str());
    } else if (!line.empty()) {
      // The client prints microseconds, so 12500 becomes 12.5 ms.
      times.push_back(std::atof(line.c_str()) / 1000.0);
    }
  }
  if (times.empty()) return figures;
  std::sort(times.begin(), times.end());
  // With 300 answered calls the median is index 150, the p99 index 297 and the worst index 299;
  // with 20, p99 and worst are the same sample.
  figures.median = times[times.size() / 2];
  figures.p99 = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  figures.worst = times.back();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "tessary-flood-bench runs clients as other users: run it as root\n");
    return 77;
  }
  const long samples = argc > 1 ? std::atol(argv[1]) : 300;
  const int floodSeconds = argc > 2 ? std::atoi(argv[2]) : 0;
  char pattern[] = "/tmp/tessary-flood-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string directory = pattern;
  // mkdtemp creates the directory with mode 0700, which would keep the other users from the socket
  // and the client.
  chmod(directory.c_str(), 0755);
  const std::string path = directory + "/service", client = directory + "/client";
  std::filesystem::copy_file(FLOOD_CLIENT, client);
  // The order matters: on Linux, chown clears the setgid bit of an executable, so the mode is set
  // last.
  if (chown(client.c_str(), 0, CLIENT_GROUP) != 0 || chmod(client.c_str(), 02755) != 0) return 1;

  auto dispatch = platform::linux_os::makeAsioDispatch();
  service::CollectQueue collectQueue(*dispatch);
  const service::MeasurementTable table{nullptr, nullptr, nullptr};
  service::Listener delegate(service::SessionContext{collectQueue, table},
                             protocol::HelperService::codeSigningRequirement(
                                 protocol::HelperService::clientIdentifier(), protocol::HelperService::team));
  auto settings = gate::buildGateSettings();
  // Must be the group the client copy was just given.
  settings.peer.clientGroup = CLIENT_GROUP;
  auto gate = gate::makeCodeSigningConnectionGate(settings, platform::linux_os::makeProcfsPeerProbe());
  auto made = platform::linux_os::makeUnixListener(path, *gate);
  if (!made) return 1;
  auto listener = std::move(made).value();
  // Set before resume, so that the delegate is in place when connections start to arrive.
  listener->setDelegate(&delegate);
  listener->resume();

  runClient(client, path, 20);  // warms the verdict cache and the channel
  // Taken after the warm-up, so what the first calls allocate does not count as growth from the
  // flood.
  const long restingKiB = residentKiB();
  const Figures quiet = runClient(client, path, samples);

  std::vector<pid_t> flooders;
  for (int i = 0; i < 8; ++i) flooders.push_back(startFlooder(path));
  // Gives the flooders time to start before the first flooded sample.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Figures flooded = runClient(client, path, samples);
  // Prolongs the flood beyond the samples, for the memory figure; the latency figures are already
  // taken.
  if (floodSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(floodSeconds));
  const long floodKiB = residentKiB();
  // All are signalled before any is waited for, so the flood stops at once.
  for (pid_t pid : flooders) kill(pid, SIGKILL);
  for (pid_t pid : flooders) waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the queue drains; memory goes back
  runClient(client, path, 5);
  const long afterKiB = residentKiB();

  std::printf("signed client's connect + version, %ld samples each (ms)   median     p99   worst  failed\n", samples);
  std::printf("  no flood                                                %7.2f %7.2f %7.2f  %6ld\n", quiet.median,
              quiet.p99, quiet.worst, quiet.failed);
  std::printf("  8 unsigned connect-and-close flooders (another user)     %7.2f %7.2f %7.2f  %6ld\n", flooded.median,
              flooded.p99, flooded.worst, flooded.failed);
  std::printf("  ratio flooded/quiet: median %.2fx, worst %.2fx\n", flooded.median / quiet.median,
              flooded.worst / quiet.worst);
  // The targets are only printed; a missed one does not change the exit status.
  std::printf("flood: median %.2f ms (target: under 20 ms), worst %.2f ms (target: under 250 ms)%s\n", flooded.median,
              flooded.worst, flooded.failed ? ", with failures" : "");
  std::printf(
      "resident memory: %ld KiB resting, %ld KiB in the flood, %ld KiB after: +%ld KiB (target: within 4096 KiB)\n",
      restingKiB, floodKiB, afterKiB, afterKiB - restingKiB);
  // The listener goes while the gate and delegate it was given still exist, and before its
  // socket's directory is removed.
  listener.reset();
  std::filesystem::remove_all(directory);
  return 0;
}
