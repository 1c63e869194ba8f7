#pragma once
// The names and numbers that the daemon and its one client share, and the service interface
// every accepted connection exports. Compile-time constants.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace tessary::protocol {

// A group of constants and functions, never instantiated.
struct HelperService {
  HelperService() = delete;

  static constexpr std::string_view label = "K3XV8R1TQ9.tessary.helper";
  static constexpr std::int64_t version = 7;
  static constexpr std::string_view daemonPlist = "/Library/LaunchDaemons/K3XV8R1TQ9.tessary.helper.plist";
  static constexpr std::string_view executable = "/Library/PrivilegedHelperTools/K3XV8R1TQ9.tessary.helper";
  // The developer team that signs both the daemon and its one client.
  static constexpr std::string_view team = "K3XV8R1TQ9";
  // Where the service is published on Linux: this directory followed by the label.
  static constexpr std::string_view socketDirectory = "/run/";

  // The measurements a collect request may ask for; the wire name is the case's name.
  enum class Operation { counters, energy, energyFrequent, hardware };

  static constexpr std::array<Operation, 4> allOperations = {Operation::counters, Operation::energy,
                                                             Operation::energyFrequent, Operation::hardware};

  static std::string_view wireName(Operation operation);
  // Whole, case-sensitive comparison with the four wire names; anything else is no operation.
  static std::optional<Operation> parseOperation(std::string_view name);

  // socketDirectory + label.
  static std::string socketPath();

  // The client application's code-signing identifier, fixed when the daemon is built
  // (CMake cache variable TESSARY_CLIENT_IDENTIFIER).
  static std::string_view clientIdentifier();
  // identifier "<client>" and anchor apple generic and certificate leaf[subject.OU] = "<team>"
  static std::string codeSigningRequirement(std::string_view client, std::string_view teamIdentifier);
};

using VersionReply = std::function<void(std::int64_t)>;
// Shared: one reply may answer many calls (see SharedReply).
using CollectReply = std::function<void(SharedReply)>;
using UninstallReply = std::function<void(bool)>;

// The three calls every accepted connection exports. Each answers through its reply
// callback, exactly once per call.
class HelperServiceProtocol {
 public:
  virtual ~HelperServiceProtocol() = default;
  virtual void version(VersionReply reply) = 0;
  virtual void collect(std::string operationName, CollectReply reply) = 0;
  virtual void uninstall(UninstallReply reply) = 0;
};

}  // namespace tessary::protocol
