#pragma once
// The HTTP side, on GNU libmicrohttpd: it parses requests, keeps connections alive and speaks
// TLS (through GnuTLS); this file routes GET/HEAD of a path to a handler, asks for the
// credentials and client certificates the web configuration requires, and keeps the
// connection slots fair (connection_guard.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "exporter/exporter_options.h"
#include "web_access.h"

namespace tessary::exporter {

struct HttpResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

class HttpServer {
 public:
  // path, Accept header (empty when absent) -> response. Called on the server's threads, and
  // only for requests that passed the access checks.
  using Handler = std::function<HttpResponse(std::string_view path, std::string_view accept)>;

  // Listens on `address` at once, with TLS and authentication as `access` says.
  static Result<std::unique_ptr<HttpServer>> start(const ListenAddress& address, WebAccess access, Handler handler);
  ~HttpServer();
  // The port it listens on (the one the system chose when asked for port 0).
  std::uint16_t port() const;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  struct State;

 private:
  explicit HttpServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessary::exporter
