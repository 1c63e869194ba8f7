#include "service/listener.h"

#include <memory>

namespace tessary::service {

bool Listener::shouldAcceptNewConnection(platform::ServiceListener&, platform::Connection& connection) {
  connection.setCodeSigningRequirement(requirement_);
  connection.setExportedInterface(platform::helperServiceInterface());
  const std::uint32_t userID = connection.effectiveUserIdentifier();
  connection.setExportedObject(std::make_shared<ClientSession>(context_, userID));
  connection.resume();
  return true;
}

}  // namespace tessary::service
