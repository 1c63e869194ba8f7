#include "protocol/exported_service.h"

#include <utility>
#include <variant>

#include "protocol/wire_format.h"

namespace tessary::protocol {

ExportedService::ExportedService(ExportedInterface interface, std::shared_ptr<HelperServiceProtocol> object)
    : interface_(std::move(interface)), object_(std::move(object)) {
  for (const std::string& selector : interface_.selectors) {
    if (selector == "versionWithReply:") version_ = true;
    if (selector == "collect:reply:") collect_ = true;
    if (selector == "uninstallWithReply:") uninstall_ = true;
  }
}

bool ExportedService::receive(std::span<const std::uint8_t> message, platform::Respond respond) {
  std::optional<Call> call = decodeCall(message);
  if (!call || !object_) return false;
  const std::uint64_t id = call->id;
  if (std::holds_alternative<VersionCall>(call->body)) {
    if (!version_) return false;
    object_->version(
        [id, respond = std::move(respond)](std::int64_t value) { respond(encodeIntegerReply(id, value)); });
    return true;
  }
  if (auto* collect = std::get_if<CollectCall>(&call->body)) {
    if (!collect_) return false;
    object_->collect(std::move(collect->operationName),
                     [id, respond = std::move(respond)](SharedReply reply) { respond(collectReplyFrame(id, reply)); });
    return true;
  }
  if (std::holds_alternative<UninstallCall>(call->body)) {
    if (!uninstall_) return false;
    object_->uninstall([id, respond = std::move(respond)](bool value) { respond(encodeBooleanReply(id, value)); });
    return true;
  }
  return false;  // a challenge echo once the connection is open
}

}  // namespace tessary::protocol
