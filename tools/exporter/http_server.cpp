#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <exception>

namespace tessary::exporter {

struct HttpServer::State {
  Handler handler;
  MHD_Daemon* daemon = nullptr;
};

namespace {

constexpr unsigned threads = 2;           // one may wait on a collection while the other answers
constexpr unsigned connectionLimit = 32;  // scrapers are few
constexpr unsigned idleTimeoutSeconds = 30;

MHD_Result reply(MHD_Connection* connection, const HttpResponse& response) {
  MHD_Response* made = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (made == nullptr) return MHD_NO;
  MHD_add_response_header(made, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
  if (response.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(made, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  const MHD_Result queued = MHD_queue_response(connection, response.status, made);
  MHD_destroy_response(made);
  return queued;
}

MHD_Result answer(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize, void** requestState) {
  // The first call of a request only announces its headers; answer on the second, once any
  // body (which is ignored) has been taken.
  static int announced;
  if (*requestState == nullptr) {
    *requestState = &announced;
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  HttpResponse response;
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    response = {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n"};
    return reply(connection, response);
  }
  const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  try {
    response = static_cast<HttpServer::State*>(context)->handler(url, accept != nullptr ? accept : "");
  } catch (const std::exception& failure) {
    response = {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", std::string(failure.what()) + "\n"};
  }
  return reply(connection, response);
}

}  // namespace

std::unique_ptr<HttpServer> HttpServer::start(const ListenAddress& address, Handler handler, std::string& error) {
  sockaddr_storage storage{};
  unsigned flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    if (inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr) != 1) {
      error = "not an IPv6 address: " + address.host;
      return nullptr;
    }
    flags |= MHD_USE_IPv6;
  } else if (address.host.empty()) {
    // Every address, IPv4 and IPv6.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    in6->sin6_addr = in6addr_any;
    flags |= MHD_USE_DUAL_STACK;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    if (inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr) != 1) {
      error = "not an IPv4 address: " + address.host + " (names are not resolved)";
      return nullptr;
    }
  }
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->daemon = MHD_start_daemon(flags, address.port, nullptr, nullptr, &answer, state.get(), MHD_OPTION_SOCK_ADDR,
                                   reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_THREAD_POOL_SIZE, threads,
                                   MHD_OPTION_CONNECTION_LIMIT, connectionLimit, MHD_OPTION_CONNECTION_TIMEOUT,
                                   idleTimeoutSeconds, MHD_OPTION_END);
  if (state->daemon == nullptr) {
    error = "cannot listen on " + (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port) +
            ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::uint16_t HttpServer::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

HttpServer::~HttpServer() { MHD_stop_daemon(state_->daemon); }

}  // namespace tessary::exporter
