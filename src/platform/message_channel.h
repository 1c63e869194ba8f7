#pragma once
// The message channel: a listener published under a service name, and the connections it
// offers to its delegate. The Linux realisation is a Unix stream socket with the frames of
// platform/wire_format.h.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/helper_service.h"

namespace tessary::platform {

// What incoming messages are decoded against: the selectors a connection accepts.
struct ExportedInterface {
  std::string protocolName;
  std::vector<std::string> selectors;
};

inline ExportedInterface helperServiceInterface() {
  return {"HelperServiceProtocol", {"versionWithReply:", "collect:reply:", "uninstallWithReply:"}};
}

// One client's connection, as the listener hands it to its delegate. Nothing is delivered to
// the exported object before resume(); after it, only messages from a peer that satisfies
// the requirement reach it.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void setCodeSigningRequirement(std::string requirement) = 0;
  virtual void setExportedInterface(ExportedInterface interface) = 0;
  // The peer's effective user id, as the kernel reported it when the peer connected.
  virtual std::uint32_t effectiveUserIdentifier() const = 0;
  // The connection owns the object for as long as it lives.
  virtual void setExportedObject(std::shared_ptr<protocol::HelperServiceProtocol> object) = 0;
  virtual void resume() = 0;
};

class ServiceListener;

class ListenerDelegate {
 public:
  virtual ~ListenerDelegate() = default;
  // Called for each new connection, on a channel thread, possibly for several at once.
  virtual bool shouldAcceptNewConnection(ServiceListener& listener, Connection& connection) = 0;
};

class ServiceListener {
 public:
  virtual ~ServiceListener() = default;
  // The delegate is not owned; it must outlive the listener.
  virtual void setDelegate(ListenerDelegate* delegate) = 0;
  // From here on each new connection goes to the delegate.
  virtual void resume() = 0;
};

}  // namespace tessary::platform
