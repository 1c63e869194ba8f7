#pragma once
// The service interface on the message channel: decodes each call of the wire format, checks
// its selector against the exported interface, calls the exported object, and encodes the
// reply it gives. The channel knows nothing of calls; this knows nothing of sockets.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/message_channel.h"
#include "protocol/helper_service.h"

namespace tessary::protocol {

// What incoming messages are decoded against: the selectors a connection accepts.
struct ExportedInterface {
  std::string protocolName;
  std::vector<std::string> selectors;
};

inline ExportedInterface helperServiceInterface() {
  return {"HelperServiceProtocol", {"versionWithReply:", "collect:reply:", "uninstallWithReply:"}};
}

class ExportedService final : public platform::MessageHandler {
 public:
  ExportedService(ExportedInterface interface, std::shared_ptr<HelperServiceProtocol> object);

  // A malformed call, a handshake after the handshake, or a selector the interface does not
  // export is refused (the channel closes the connection).
  bool receive(std::span<const std::uint8_t> message, platform::Respond respond) override;

  const ExportedInterface& interface() const { return interface_; }
  const std::shared_ptr<HelperServiceProtocol>& object() const { return object_; }

 private:
  const ExportedInterface interface_;
  const std::shared_ptr<HelperServiceProtocol> object_;
  bool version_ = false, collect_ = false, uninstall_ = false;  // exported selectors
};

}  // namespace tessary::protocol
