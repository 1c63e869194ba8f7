// tessary: asks the measurement daemon for its measurements.
//
// Exit status: 0 when a reply came; 1 when the call failed (no service, not admitted, timed
// out, connection closed, a reply this client cannot read, an uninstall the service
// refused); 2 on bad usage; 3 when the
// service answered with nothing to show (no data, or no energy report yet).
// In the test build TESSARY_SOCKET names another socket than the installed one (ignored
// when run setgid, as installed).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cli_errors.h"
#include "cli_output.h"
#include "client/json_text.h"
#include "client/rates.h"
#include "client/replies.h"
#include "client/service_socket.h"
#include "platform/json_encoder.h"
#include "process_owners.h"
#include "protocol/helper_service.h"
#include "top_options.h"
#include "top_view.h"

namespace {

using namespace tessary;
using client::ClientError;

enum Exit { replied = 0, unreachable = 1, usage = 2, nothing = 3 };

struct Command {
  const char* name;
  const char* synopsis;
  const char* help;
};

const Command commands[] = {
    {"version", "version [--json]", "Prints the service's protocol version.\n  --json  as {\"version\":7}"},
    {"counters", "counters [--json | --raw]",
     "Shows per-process CPU %, memory footprint (anonymous resident plus swapped),\n"
     "disk and GPU rates from two snapshots a second apart.\n"
     "  --json  the rates as JSON: pid, start, name, user, cpu_percent,\n"
     "          footprint_bytes, disk_bytes_per_second, gpu_milliseconds_per_second\n"
     "  --raw   one snapshot's reply bytes, unchanged, on stdout"},
    {"energy", "energy [--frequent] [--pretty]",
     "Prints the energy reply's JSON: each process's energy impact per second,\n"
     "averaged over the sampler's reports of up to the last minute. Right after the\n"
     "service starts its sampler has no report yet: the reply is {}, stderr says so\n"
     "and the exit status is 3.\n"
     "  --frequent  the same average, sampled more often: the sampler reports every\n"
     "              5 s or so while such requests come at least every 3 s\n"
     "  --pretty    indent the JSON for people"},
    {"hardware", "hardware [--pretty]", "Prints the hardware reply's JSON.\n  --pretty  indent the JSON"},
    {"uninstall", "uninstall [--json]",
     "Asks the service to remove itself; prints true or false. Only root and members\n"
     "of the administrators' group may: for anyone else the service answers false,\n"
     "stderr says why and the exit status is 1.\n"
     "  --json  as {\"removed\":true}"},
    {"top", tessary::cli::topUsage,
     "The live view: meters of the CPUs, memory, swap, load, temperature and\n"
     "energy, then counters, energy impact and history per process, as a list or a\n"
     "tree.\n"
     "  -b        batch mode: plain text frames (also when stdout is not a terminal)\n"
     "  -c        command lines\n"
     "  -t        the tree of processes by parent\n"
     "  -d SEC    refresh interval in seconds (default 1; fractions allowed)\n"
     "  -n N      stop after N frames\n"
     "  -o FIELD  sort by cpu, mem, disk, gpu, energy, pid or name (default cpu)\n"
     "  -u USER   only this user's processes (name or uid)\n"
     "  -p PIDS   only these processes (PID,PID,...)\n"
     "  -w W      batch line width in columns (default: no limit)\n"
     "Letters pack behind one dash as for top (-bn1, -d0.5).\n"
     "Keys: arrows, PgUp, PgDn, Home, End select; Enter details; t tree; / search;\n"
     "P E M D G N C sort; u o filter; d interval; c command lines; z colour; m mouse;\n"
     "h help; q quit. Settings are kept in $XDG_CONFIG_HOME/tessary/top.conf.\n"
     "FOOTPRINT is the memory footprint: anonymous resident memory plus swapped out,\n"
     "not RSS."},
};

void printUsage(FILE* out) {
  std::fprintf(out, "usage: tessary <command> [options]\n\ncommands:\n");
  for (const Command& command : commands) std::fprintf(out, "  %s\n", command.synopsis);
  std::fprintf(out,
               "\n'tessary <command> --help' says what a command does; 'tessary --version'\n"
               "the version of this program.\n");
}

// The CLI names no socket on its command line, so the rule never refuses it one.
std::string socketPath() { return client::serviceSocketPath().value(); }

// The failure's line and hint on stderr, and the exit status it means.
int fail(const client::Error& failure) {
  cli::reportFailure(failure);
  return failure.kind == ClientError::noData ? nothing : unreachable;
}
int fail(ClientError error) { return fail(client::Error(error)); }

int writeBytes(const Bytes& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  return std::fflush(stdout) == 0 ? replied : unreachable;
}

std::vector<cli::Row> rowsOf(const std::vector<client::ProcessRate>& rates) {
  cli::ProcessOwners owners;
  std::vector<cli::Row> rows;
  rows.reserve(rates.size());
  for (const client::ProcessRate& rate : rates) rows.push_back({rate, owners.of(rate.id, rate.start).name});
  return rows;
}

int runCounters(client::HelperClient& helper, const std::vector<std::string>& options) {
  bool json = false, raw = false;
  for (const std::string& option : options) {
    if (option == "--json") {
      json = true;
    } else if (option == "--raw") {
      raw = true;
    } else {
      return usage;
    }
  }
  if (json && raw) return usage;
  if (raw) {
    auto reply = helper.collect("counters");
    return reply.ok() ? writeBytes(reply.value()) : fail(reply.error());
  }
  auto first = client::counters(helper);
  if (!first.ok()) return fail(first.error());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto second = client::counters(helper);
  if (!second.ok()) return fail(second.error());
  const std::vector<cli::Row> rows = rowsOf(client::rates(first.value(), second.value()));
  const std::string text = json ? cli::formatJson(rows) + "\n" : cli::formatTable(rows);
  std::fputs(text.c_str(), stdout);
  return replied;
}

int runJson(client::HelperClient& helper, const char* operation, bool pretty) {
  auto reply = helper.collect(operation);
  if (!reply.ok()) return fail(reply.error());
  // The reply's JSON unchanged, ended by a newline so that a shell's next line starts on its own.
  int status = replied;
  if (pretty) {
    const std::optional<std::string> text = client::prettyJson(reply.value());
    if (!text) return fail(ClientError::protocol);
    std::fputs(text->c_str(), stdout);
    if (text->empty() || text->back() != '\n') std::fputc('\n', stdout);
  } else {
    status = writeBytes(reply.value());
    std::fputc('\n', stdout);
  }
  if (status == replied && std::string_view(operation).starts_with("energy")) {
    const std::optional<protocol::EnergyReport> report = client::readEnergy(reply.value());
    if (report && !report->processes) {
      std::fprintf(stderr, "tessary: the sampler has no report yet; ask again in a few seconds\n");
      return nothing;
    }
  }
  return status;
}

// One JSON object with one field, for --json.
template <class T>
std::string jsonField(const char* name, T value) {
  platform::JsonWriter writer;
  writer.beginObject();
  writer.field(name, value);
  writer.endObject();
  return std::move(writer).finish().value_or("{}");
}

bool wantsHelp(const std::vector<std::string>& options) {
  for (const std::string& option : options) {
    if (option == "--help" || option == "-h") return true;
  }
  return false;
}

// Options that are all in `allowed`, each at most once.
bool onlyOptions(const std::vector<std::string>& options, std::vector<std::string> allowed, std::vector<bool>& set) {
  set.assign(allowed.size(), false);
  for (const std::string& option : options) {
    bool known = false;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      if (option == allowed[i] && !set[i]) known = set[i] = true;
    }
    if (!known) return false;
  }
  return true;
}

}  // namespace

static int runCommand(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    printUsage(stderr);
    return usage;
  }
  const std::string& name = arguments[0];
  if (name == "--version") {
    std::printf("tessary %s (protocol version %lld)\n", TESSARY_VERSION,
                static_cast<long long>(protocol::HelperService::version));
    return replied;
  }
  if (name == "--help" || name == "-h" || name == "help") {
    std::printf("tessary: asks the measurement service for its measurements.\n\n");
    printUsage(stdout);
    std::printf(
        "\nexit status: 0 replied; 1 the call failed (no service, not admitted, timed\n"
        "out, connection closed, unreadable reply, an uninstall refused); 2 bad usage;\n"
        "3 nothing to show (no data, or no energy report yet)\n");
    return replied;
  }
  const Command* command = nullptr;
  for (const Command& candidate : commands) {
    if (name == candidate.name) command = &candidate;
  }
  if (command == nullptr) {
    std::fprintf(stderr, "tessary: unknown command '%s'\n", name.c_str());
    printUsage(stderr);
    return usage;
  }
  const std::vector<std::string> options(arguments.begin() + 1, arguments.end());
  if (wantsHelp(options)) {
    std::printf("usage: tessary %s\n\n%s\n", command->synopsis, command->help);
    return replied;
  }

  // Check the usage before connecting, so that bad usage is 2 whether or not a service runs.
  std::vector<bool> set;
  const std::string which = command->name;
  bool good = true;
  if (which == "counters") {
    good = onlyOptions(options, {"--json", "--raw"}, set) && !(set[0] && set[1]);
  } else if (which == "energy") {
    good = onlyOptions(options, {"--frequent", "--pretty"}, set);
  } else if (which == "hardware") {
    good = onlyOptions(options, {"--pretty"}, set);
  } else if (which == "version" || which == "uninstall") {
    good = onlyOptions(options, {"--json"}, set);
  }
  std::optional<cli::TopOptions> topOptions;
  if (which == "top") {
    auto parsed = cli::parseTopOptions(options);
    if (!parsed) {
      std::fprintf(stderr, "tessary top: %s\n", parsed.error().description.c_str());
      good = false;
    } else {
      topOptions = std::move(parsed).value();
    }
  }
  if (!good) {
    std::fprintf(stderr, "usage: tessary %s\n", command->synopsis);
    return usage;
  }

  auto connected = client::HelperClient::connect(socketPath());
  if (!connected.ok()) return fail(connected.error());
  client::HelperClient& helper = *connected.value();

  if (which == "version") {
    auto version = helper.version();
    if (!version.ok()) return fail(version.error());
    if (set[0]) {
      std::printf("%s\n", jsonField("version", version.value()).c_str());
    } else {
      std::printf("%lld\n", static_cast<long long>(version.value()));
    }
    return replied;
  }
  if (which == "counters") return runCounters(helper, options);
  if (which == "energy") {
    const bool frequent = set[0];
    return runJson(helper, frequent ? "energyFrequent" : "energy", set[1]);
  }
  if (which == "hardware") return runJson(helper, "hardware", set[0]);
  if (which == "uninstall") {
    auto removed = helper.uninstall();
    if (!removed.ok()) return fail(removed.error());
    if (set[0]) {
      std::printf("%s\n", jsonField("removed", removed.value()).c_str());
    } else {
      std::printf("%s\n", removed.value() ? "true" : "false");
    }
    // The service's false stays the reply; why it came, and a failing status, are ours.
    if (!removed.value()) return fail(client::uninstallDeclined());
    return replied;
  }
  // The view reconnects by itself when the service restarts.
  return cli::runTop(
      std::move(connected).value(), [] { return client::HelperClient::connect(socketPath()); }, *topOptions);
}

int main(int argc, char** argv) {
  const int status = runCommand(argc, argv);
  // Output that could not be written (a full disk, a closed pipe, /dev/full) is no reply.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tessary: cannot write the output: %s\n", std::strerror(errno));
    return status == replied ? unreachable : status;
  }
  return status;
}
