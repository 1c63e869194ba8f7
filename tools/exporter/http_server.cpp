#include "http_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "connection_guard.h"
#include "descriptor_budget.h"
#include "password_check.h"

namespace tessary::exporter {

namespace {

constexpr unsigned threads = 2;  // one may wait on a collection while the other answers
constexpr unsigned idleTimeoutSeconds = 30;
// Scrapers are few: a Prometheus server or two keep one connection each, and a person may
// look with curl. 64 slots, at most 8 of them for one address (several scrapers behind one
// address, or a server with a few jobs, fit), leave room for those beside anyone who holds
// connections open on purpose; room is made from the connections waiting longest.
// A header gets 10 s from connecting: a scraper sends its header (and TLS handshake) at
// once, even across a slow link, so a connection that has sent no whole header by then is
// holding a slot, not asking. A kept-alive connection gets 30 s after an answer for its next
// header, so that a scraper every 15 s keeps its connection; an answer gets 60 s, well above
// a collection's 9 s.
constexpr ConnectionLimits connectionLimits{.total = 64, .perAddress = 8};
// The server's own cap counts connections already told to close but not yet gone too.
constexpr unsigned connectionCap = 2 * connectionLimits.total;
// Beyond the connections: the listening socket, a poller per thread, the service's
// connection (and a second one while it reconnects), the /proc files the user lookup reads
// one at a time, and a few to spare.
constexpr std::size_t otherDescriptors = 1 + threads + 2 + 1 + 4;

const char* const unauthorizedBody = "Unauthorized\n";

}  // namespace

struct HttpServer::State {
  Handler handler;
  WebAccess access;
  std::optional<PasswordCheck> passwordCheck;  // with basic authentication
  ConnectionGuard guard{connectionLimits};
  MHD_Daemon* daemon = nullptr;
};

namespace {

int socketOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? info->connect_fd : -1;
}

enum class Afterwards { keepAlive, close };

MHD_Result reply(MHD_Connection* connection, const HttpResponse& response,
                 Afterwards afterwards = Afterwards::keepAlive) {
  MHD_Response* made = MHD_create_response_from_buffer(response.body.size(), const_cast<char*>(response.body.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (made == nullptr) return MHD_NO;
  MHD_add_response_header(made, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
  if (response.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(made, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  if (response.status == MHD_HTTP_UNAUTHORIZED) {
    MHD_add_response_header(made, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                            "Basic realm=\"tessary-exporter\", charset=\"UTF-8\"");
  }
  if (afterwards == Afterwards::close) MHD_add_response_header(made, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result queued = MHD_queue_response(connection, response.status, made);
  MHD_destroy_response(made);
  return queued;
}

MHD_Result unauthorized(MHD_Connection* connection) {
  return reply(connection, {MHD_HTTP_UNAUTHORIZED, "text/plain; charset=utf-8", unauthorizedBody});
}

// Whether the client showed the certificate the configuration asks for, verified against
// the client CA (GnuTLS asks for one whenever a client CA is set, and leaves the verdict to us).
bool clientCertificateAccepted(MHD_Connection* connection, ClientAuth wanted) {
  if (wanted == ClientAuth::none) return true;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) return false;
  auto* session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned shown = 0;
  if (gnutls_certificate_get_peers(session, &shown) == nullptr || shown == 0)
    return wanted == ClientAuth::verifyIfGiven;
  unsigned status = 0;
  return gnutls_certificate_verify_peers2(session, &status) == GNUTLS_E_SUCCESS && status == 0;
}

// Whether the request announces a body: any Content-Length but 0, or any Transfer-Encoding.
bool announcesBody(MHD_Connection* connection) {
  bool body = false;
  const auto look = [](void* found, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
    const bool length = strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0 && std::strcmp(value, "0") != 0;
    if (length || strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) *static_cast<bool*>(found) = true;
    return MHD_YES;
  };
  MHD_get_connection_values(connection, MHD_HEADER_KIND, look, &body);
  return body;
}

struct Credentials {
  std::string user, password;
};

// The user and password of an "Authorization: Basic" header, with any NUL byte they hold
// (libmicrohttpd's own reader cuts the password at one).
std::optional<Credentials> credentialsOf(MHD_Connection* connection) {
  const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  if (header == nullptr || strncasecmp(header, "Basic ", 6) != 0) return std::nullopt;
  std::string_view encoded(header + 6);
  while (encoded.starts_with(' ')) encoded.remove_prefix(1);
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(encoded.data())),
                          static_cast<unsigned>(encoded.size())};
  gnutls_datum_t out{};
  if (encoded.empty() || gnutls_base64_decode2(&in, &out) != GNUTLS_E_SUCCESS) return std::nullopt;
  const std::string decoded(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

// What the server knows of a request between the calls libmicrohttpd makes for it.
struct Request {
  enum Verdict { checking, accepted, refused };
  std::atomic<Verdict> credentials{checking};  // set by the password check's thread
};

// The answer itself. Only now is the connection being answered: until here it may still be
// closed for room, as one waiting for a request.
MHD_Result respond(HttpServer::State& state, MHD_Connection* connection, const char* url, const char* method) {
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return reply(connection, {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", "only GET and HEAD\n"});
  }
  state.guard.requestReceived(socketOf(connection));
  const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
  HttpResponse response;
  try {
    response = state.handler(url, accept != nullptr ? accept : "");
  } catch (const std::exception& failure) {
    response = {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", std::string(failure.what()) + "\n"};
  }
  return reply(connection, response);
}

// The first call of a request comes with its whole header. Everything is decided on it: a
// request may not bring a body (nothing here takes one, and a body announced but never sent
// would hold the connection), and access is checked before anything else is read. A password
// not remembered is checked on the password check's thread while the connection is suspended;
// its verdict is answered on the call that follows the resumption.
MHD_Result answer(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char* /*version*/, const char* /*uploadData*/, size_t* uploadSize, void** requestState) {
  auto& state = *static_cast<HttpServer::State*>(context);
  if (*requestState != nullptr) {
    *uploadSize = 0;
    const auto* request = static_cast<const Request*>(*requestState);
    switch (request->credentials.load()) {
      case Request::checking: return MHD_YES;
      case Request::refused: return unauthorized(connection);
      case Request::accepted: break;
    }
    return respond(state, connection, url, method);
  }
  auto* request = new Request;  // deleted when the request completes
  *requestState = request;
  if (announcesBody(connection)) {
    return reply(connection, {MHD_HTTP_CONTENT_TOO_LARGE, "text/plain; charset=utf-8", "no request body is taken\n"},
                 Afterwards::close);
  }
  if (state.access.tls && !clientCertificateAccepted(connection, state.access.tls->clientAuth)) {
    return reply(connection, {MHD_HTTP_FORBIDDEN, "text/plain; charset=utf-8", "a client certificate is required\n"});
  }
  if (state.access.basicAuth) {
    std::optional<Credentials> credentials = credentialsOf(connection);
    if (!credentials) return unauthorized(connection);
    if (!state.access.basicAuth->remembered(credentials->user, credentials->password)) {
      // One check at a time: while one runs, the others are refused at once rather than
      // left holding their connections and the server's threads.
      const bool started = state.passwordCheck->tryStart(
          std::move(credentials->user), std::move(credentials->password), [&] { MHD_suspend_connection(connection); },
          [request, connection](bool accepted) {
            request->credentials = accepted ? Request::accepted : Request::refused;
            MHD_resume_connection(connection);
          });
      return started ? MHD_YES : unauthorized(connection);
    }
  }
  request->credentials = Request::accepted;
  return respond(state, connection, url, method);
}

void requestCompleted(void* context, MHD_Connection* connection, void** requestState,
                      MHD_RequestTerminationCode /*why*/) {
  delete static_cast<Request*>(*requestState);
  *requestState = nullptr;
  static_cast<HttpServer::State*>(context)->guard.answered(socketOf(connection));
}

void connectionChanged(void* context, MHD_Connection* connection, void** /*socketContext*/,
                       MHD_ConnectionNotificationCode change) {
  auto& guard = static_cast<HttpServer::State*>(context)->guard;
  const int socket = socketOf(connection);
  if (socket < 0) return;
  if (change == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    guard.opened(socket, address != nullptr ? address->client_addr : nullptr);
  } else {
    guard.closed(socket);
  }
}

MHD_OptionItem option(MHD_OPTION name, std::intptr_t value, void* pointer = nullptr) { return {name, value, pointer}; }
MHD_OptionItem option(MHD_OPTION name, const void* pointer) { return {name, 0, const_cast<void*>(pointer)}; }

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::start(const ListenAddress& address, WebAccess access, Handler handler) {
  if (auto room = reserveDescriptors(connectionCap + otherDescriptors, "HTTP connections and the service"); !room) {
    return room.error();
  }
  sockaddr_storage storage{};
  unsigned flags = MHD_USE_AUTO | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG | MHD_ALLOW_SUSPEND_RESUME;
  const bool v6 = address.host.find(':') != std::string::npos;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    if (inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr) != 1) {
      return Failure{"not an IPv6 address: " + address.host};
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
      return Failure{"not an IPv4 address: " + address.host + " (names are not resolved)"};
    }
  }
  auto state = std::make_unique<State>();
  state->handler = std::move(handler);
  state->access = std::move(access);
  if (state->access.basicAuth) state->passwordCheck.emplace(*state->access.basicAuth);
  std::vector<MHD_OptionItem> options{
      option(MHD_OPTION_SOCK_ADDR, &storage),
      option(MHD_OPTION_THREAD_POOL_SIZE, threads),
      option(MHD_OPTION_CONNECTION_LIMIT, connectionCap),
      option(MHD_OPTION_CONNECTION_TIMEOUT, idleTimeoutSeconds),
      option(MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<std::intptr_t>(&connectionChanged), state.get()),
      option(MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<std::intptr_t>(&requestCompleted), state.get()),
  };
  if (const auto& tls = state->access.tls) {
    flags |= MHD_USE_TLS;
    options.push_back(option(MHD_OPTION_HTTPS_MEM_CERT, tls->certificate.c_str()));
    options.push_back(option(MHD_OPTION_HTTPS_MEM_KEY, tls->key.c_str()));
    options.push_back(option(MHD_OPTION_HTTPS_PRIORITIES, tls->priorities.c_str()));
    if (!tls->clientCa.empty()) options.push_back(option(MHD_OPTION_HTTPS_MEM_TRUST, tls->clientCa.c_str()));
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  state->daemon = MHD_start_daemon(flags, address.port, nullptr, nullptr, &answer, state.get(), MHD_OPTION_ARRAY,
                                   options.data(), MHD_OPTION_END);
  if (state->daemon == nullptr) {
    return Failure{"cannot listen on " + (v6 ? "[" + address.host + "]" : address.host) + ":" +
                   std::to_string(address.port) + ": " + std::strerror(errno)};
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::uint16_t HttpServer::port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info != nullptr ? info->port : 0;
}

HttpServer::~HttpServer() {
  // A connection suspended for its password check must be resumed before the server stops.
  if (state_->passwordCheck) state_->passwordCheck->stop();
  MHD_stop_daemon(state_->daemon);
}

}  // namespace tessary::exporter
