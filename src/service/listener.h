#pragma once
// The listener's delegate: configures and starts every new connection.
#include <string>

#include "platform/message_channel.h"
#include "service/client_session.h"

namespace tessary::service {

class Listener final : public platform::ListenerDelegate {
 public:
  // `context` is what every session shares; `requirement` the code-signing requirement text.
  Listener(const SessionContext& context, std::string requirement)
      : context_(context), requirement_(std::move(requirement)) {}

  // In this order: requirement, the peer's effective user id and groups, a new ClientSession
  // holding them, exported with the service interface as the connection's handler, resume. Accepts
  // every connection.
  bool shouldAcceptNewConnection(platform::ServiceListener& listener, platform::Connection& connection) override;

 private:
  const SessionContext context_;
  const std::string requirement_;
};

}  // namespace tessary::service
