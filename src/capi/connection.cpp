// The connection and the calls that answer with a plain value: connect, version, uninstall.
#include "capi_client.h"
#include "capi_error.h"
#include "client/service_socket.h"

using tessary::capi::guarded;
using tessary::capi::invalidArgument;
using tessary::capi::makeError;
using tessary::capi::timeoutOf;
using tessary::client::HelperClient;
using tessary::client::Timeouts;

extern "C" {

const char* tessary_library_version(void) { return TESSARY_CLIENT_LIBRARY_VERSION; }

tessary_error* tessary_connect(int timeout_ms, tessary_client** client) {
  return guarded([&]() -> tessary_error* {
    std::chrono::milliseconds timeout{};
    if (client == nullptr) return invalidArgument("no place for the client");
    if (!timeoutOf(timeout_ms, Timeouts::connect, timeout)) return invalidArgument("a negative timeout");
    // The socket rule of every client: in secure-execution mode the installed socket only.
    // The library names no socket of its own, so the rule never refuses it one.
    auto connected = HelperClient::connect(tessary::client::serviceSocketPath().value(), timeout);
    if (!connected) return makeError(connected.error());
    *client = new tessary_client{std::move(connected).value()};
    return nullptr;
  });
}

void tessary_disconnect(tessary_client* client) {
  // The destructor joins the reader thread and cannot throw; nothing else runs here.
  delete client;
}

tessary_error* tessary_get_version(tessary_client* client, int timeout_ms, int64_t* version) {
  return guarded([&]() -> tessary_error* {
    std::chrono::milliseconds timeout{};
    if (client == nullptr || version == nullptr) return invalidArgument("no client or no place for the version");
    if (!timeoutOf(timeout_ms, Timeouts::version, timeout)) return invalidArgument("a negative timeout");
    auto answer = client->helper->version(timeout);
    if (!answer) return makeError(answer.error());
    *version = answer.value();
    return nullptr;
  });
}

tessary_error* tessary_uninstall(tessary_client* client, int timeout_ms) {
  return guarded([&]() -> tessary_error* {
    std::chrono::milliseconds timeout{};
    if (client == nullptr) return invalidArgument("no client");
    if (!timeoutOf(timeout_ms, Timeouts::uninstall, timeout)) return invalidArgument("a negative timeout");
    auto removed = client->helper->uninstall(timeout);
    if (!removed) return makeError(removed.error());
    if (!removed.value()) return makeError(tessary::client::uninstallDeclined());
    return nullptr;
  });
}

}  // extern "C"
