#pragma once
// The HTTP side, on GNU libmicrohttpd: it parses requests, keeps connections alive and
// bounds them; this file only routes GET/HEAD of a path to a handler.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "exporter/exporter_options.h"

namespace tessary::exporter {

struct HttpResponse {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

class HttpServer {
 public:
  // path, Accept header (empty when absent) -> response. Called on the server's threads.
  using Handler = std::function<HttpResponse(std::string_view path, std::string_view accept)>;

  // Listens on `address` at once; null with `error` set when it cannot.
  static std::unique_ptr<HttpServer> start(const ListenAddress& address, Handler handler, std::string& error);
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
