#pragma once
// The object that receives one connection's calls.
#include <cstdint>

#include "service/collect_queue.h"
#include "protocol/helper_service.h"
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
};

class ClientSession final : public protocol::HelperServiceProtocol {
 public:
  ClientSession(const SessionContext& context, std::uint32_t userID)
      : context_(context), userID_(userID) {}

  std::uint32_t userID() const { return userID_; }

  // Answers 7 on the calling thread, before returning; no lock, no queue.
  void version(protocol::VersionReply reply) override;
  // Hands the request to the collect queue and returns at once; the reply comes exactly
  // once from a queue thread, also when this session is gone by then.
  void collect(std::string operationName, protocol::CollectReply reply) override;
  void uninstall(protocol::UninstallReply reply) override;

 private:
  SessionContext context_;
  const std::uint32_t userID_;
};

}  // namespace tessary::service
