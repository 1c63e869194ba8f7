#pragma once
// The object that receives one connection's calls.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "protocol/helper_service.h"
#include "service/collect_queue.h"
#include "service/measurement.h"

namespace tessary::service {

// Removes the daemon from the machine (the uninstall call); built by the service front.
class Uninstaller {
 public:
  virtual ~Uninstaller() = default;
  virtual void uninstall(protocol::UninstallReply reply) = 0;
};

// What every session shares; process-wide, outlives every session.
struct SessionContext {
  CollectQueue& collectQueue;
  const MeasurementTable& measurements;
  Uninstaller* uninstaller = nullptr;
  // Root and the members of this group may uninstall; nobody else (none: root only).
  std::optional<std::uint32_t> administratorsGroup{};
};

// Lives as long as its connection is open: the connection drops its handler, and with it
// this session, when it closes.
class ClientSession final : public protocol::HelperServiceProtocol {
 public:
  // `groups`: the peer's groups as the kernel recorded them at connect.
  ClientSession(const SessionContext& context, std::uint32_t userID, std::span<const std::uint32_t> groups = {});

  std::uint32_t userID() const { return userID_; }
  bool mayUninstall() const { return mayUninstall_; }

  // Answers 7 on the calling thread, before returning; no lock, no queue.
  void version(protocol::VersionReply reply) override;
  // Hands the request to the collect queue and returns at once; the reply comes exactly
  // once, from a queue thread, or at once with nothing when this user is at its bound. Work
  // not started by the time this session is gone (its connection has closed) never starts.
  void collect(std::string operationName, protocol::CollectReply reply) override;
  // Only for root or an administrator; anyone else gets false, and nothing is removed.
  void uninstall(protocol::UninstallReply reply) override;

 private:
  SessionContext context_;
  const std::uint32_t userID_;
  const bool mayUninstall_;
  // Expires with the session: the collect queue's sign that nobody waits for its work.
  const std::shared_ptr<const bool> open_ = std::make_shared<const bool>(true);
};

}  // namespace tessary::service
