#include "service/listener.h"

#include <memory>

#include "protocol/exported_service.h"

namespace tessary::service {

bool Listener::shouldAcceptNewConnection(platform::ServiceListener&, platform::Connection& connection) {
  connection.setCodeSigningRequirement(requirement_);
  protocol::ExportedInterface interface = protocol::helperServiceInterface();
  const std::uint32_t userID = connection.effectiveUserIdentifier();
  const std::vector<std::uint32_t> groups = connection.peerGroups();
  auto session = std::make_shared<ClientSession>(context_, userID, groups);
  connection.setMessageHandler(std::make_shared<protocol::ExportedService>(std::move(interface), std::move(session)));
  connection.resume();
  return true;
}

}  // namespace tessary::service
