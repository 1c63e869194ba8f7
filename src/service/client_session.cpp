#include "service/client_session.h"

#include <algorithm>
#include <utility>

namespace tessary::service {
namespace {

Reply runMeasurement(const MeasurementTable& table, std::optional<protocol::HelperService::Operation> operation,
                     std::uint32_t userID) {
  const platform::JsonEncoder encoder;
  if (!operation) return std::nullopt;
  Measurement* measurement = table.forOperation(*operation);
  if (measurement == nullptr) return std::nullopt;
  const bool frequent = *operation == protocol::HelperService::Operation::energyFrequent;
  return measurement->measure(MeasurementRequest{userID, frequent, encoder});
}

}  // namespace

void ClientSession::version(protocol::VersionReply reply) { reply(protocol::HelperService::version); }

void ClientSession::collect(std::string operationName, protocol::CollectReply reply) {
  const std::uint32_t userID = userID_;
  const MeasurementTable& table = context_.measurements;
  const std::optional<protocol::HelperService::Operation> operation =
      protocol::HelperService::parseOperation(operationName);
  if (operation == protocol::HelperService::Operation::counters && table.counters != nullptr) {
    context_.collectQueue.submitShared(userID, open_, *table.counters, std::move(reply));
    return;
  }
  // Everything else, an unknown name too, is answered from the collect queue in the user's turn.
  context_.collectQueue.submit(
      userID, open_, [&table, operation, userID] { return runMeasurement(table, operation, userID); },
      std::move(reply));
}

ClientSession::ClientSession(const SessionContext& context, std::uint32_t userID, std::span<const std::uint32_t> groups)
    : context_(context),
      userID_(userID),
      mayUninstall_(userID == 0 ||
                    (context.administratorsGroup &&
                     std::find(groups.begin(), groups.end(), *context.administratorsGroup) != groups.end())) {}

void ClientSession::uninstall(protocol::UninstallReply reply) {
  // A root service on a shared machine: any local user with the signed client could remove
  // it otherwise.
  if (context_.uninstaller == nullptr || !mayUninstall_) {
    reply(false);
    return;
  }
  context_.uninstaller->uninstall(std::move(reply));
}

}  // namespace tessary::service
