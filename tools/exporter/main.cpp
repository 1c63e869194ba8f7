// tessary-exporter: serves the measurement service's figures to Prometheus.
//
// Exit status: 0 after SIGTERM or SIGINT, 2 on bad usage, 1 when it cannot serve (it cannot
// listen, the web configuration is unreadable or invalid, the descriptor limit is too small).
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/service_socket.h"
#include "collector.h"
#include "exporter/exporter_options.h"
#include "http_server.h"
#include "proc_users.h"
#include "web_access.h"

namespace {

using namespace tessary;
using namespace tessary::exporter;

const char* const indexPage =
    "<html><head><title>Tessary exporter</title></head><body><h1>Tessary exporter</h1>"
    "<p><a href=\"/metrics\">Metrics</a></p></body></html>\n";

}  // namespace

int main(int argc, char** argv) {
  // A collection's counters reply is megabytes at tens of thousands of processes and lives
  // only for that collection: mapped and unmapped whole. With glibc's sliding threshold such
  // blocks came from the heap after the first one was freed, and the heap kept their room
  // between collections (32 MB resident at 50,000 processes where 16 MB were in use).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto parsed = parseOptions(arguments);
  if (!parsed) {
    std::fprintf(stderr, "tessary-exporter: %s\n%s", parsed.error().description.c_str(), usageText);
    return 2;
  }
  const ExporterOptions& options = parsed.value();
  if (options.help) {
    std::fputs(usageText, stdout);
    return 0;
  }
  // Run setgid as installed, the exporter is a client the daemon admits: it connects only to
  // the installed service, never to a socket its caller names (a fake service would have its
  // replies decoded inside an admitted process). Its --socket can name any socket when it is
  // not, so TESSARY_SOCKET is taken in every build.
  auto servicePath = client::serviceSocketPath(options.socketPath, client::SocketEnvironment::everyBuild);
  if (!servicePath) {
    std::fprintf(stderr,
                 "tessary-exporter: --socket is not taken when run setgid, as installed: it connects only to %s\n",
                 servicePath.error().installed.c_str());
    return 2;
  }

  // Block the stop signals before any thread starts, so that only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A scraper that hangs up mid-response must not end the exporter.
  signal(SIGPIPE, SIG_IGN);

  // Read once, before anything is served: a configuration that cannot be used stops the
  // exporter rather than leaving the port open.
  WebAccess access;
  if (!options.webConfigFile.empty()) {
    auto loaded = loadWebAccess(options.webConfigFile);
    if (!loaded) {
      std::fprintf(stderr, "tessary-exporter: --web.config.file %s: %s\n", options.webConfigFile.c_str(),
                   loaded.error().description.c_str());
      return 1;
    }
    access = std::move(loaded).value();
  }
  const bool tls = access.tls.has_value();

  auto users = std::make_shared<ProcUsers>();
  Collector collector(options, servicePath.value(),
                      [users](const protocol::ProcessCounters& process) { return users->identityOf(process); });
  auto started = HttpServer::start(
      options.listen, std::move(access), [&collector](std::string_view path, std::string_view accept) -> HttpResponse {
        if (path == "/metrics") {
          const Format format = negotiateFormat(accept);
          return {200, std::string(contentType(format)), collector.metrics(format)};
        }
        if (path == "/") return {200, "text/html; charset=utf-8", indexPage};
        return {404, "text/plain; charset=utf-8", "not found; the metrics are at /metrics\n"};
      });
  if (!started) {
    std::fprintf(stderr, "tessary-exporter: %s\n", started.error().description.c_str());
    return 1;
  }
  const std::unique_ptr<HttpServer> server = std::move(started).value();
  const std::string host =
      options.listen.host.find(':') != std::string::npos ? "[" + options.listen.host + "]" : options.listen.host;
  std::fprintf(stderr, "tessary-exporter: listening on %s://%s:%u/metrics\n", tls ? "https" : "http",
               host.empty() ? "*" : host.c_str(), static_cast<unsigned>(server->port()));
  int received = 0;
  sigwait(&stopSignals, &received);
  return 0;
}
