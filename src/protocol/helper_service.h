#pragma once
// The names and numbers that the daemon and its one client share. Compile-time constants.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace tessary::HelperService {

inline constexpr std::string_view label = "K3XV8R1TQ9.tessary.helper";
inline constexpr std::int64_t version = 7;
inline constexpr std::string_view daemonPlist = "/Library/LaunchDaemons/K3XV8R1TQ9.tessary.helper.plist";
inline constexpr std::string_view executable = "/Library/PrivilegedHelperTools/K3XV8R1TQ9.tessary.helper";

// The measurements a collect request may ask for; the wire name is the case's name.
enum class Operation { counters, energy, energyFrequent, hardware };

inline constexpr std::array<Operation, 4> allOperations = {
    Operation::counters, Operation::energy, Operation::energyFrequent, Operation::hardware};

std::string_view wireName(Operation operation);
// Whole, case-sensitive comparison with the four wire names; anything else is no operation.
std::optional<Operation> parseOperation(std::string_view name);

}  // namespace tessary::HelperService

namespace tessary {

using VersionReply = std::function<void(std::int64_t)>;
using CollectReply = std::function<void(Reply)>;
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

}  // namespace tessary
