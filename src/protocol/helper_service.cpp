#include "protocol/helper_service.h"

#ifndef TESSARY_CLIENT_IDENTIFIER
#error "TESSARY_CLIENT_IDENTIFIER is set by the build"
#endif

namespace tessary::protocol {

std::string_view HelperService::wireName(Operation operation) {
  switch (operation) {
    case Operation::counters: return "counters";
    case Operation::energy: return "energy";
    case Operation::energyFrequent: return "energyFrequent";
    case Operation::hardware: return "hardware";
  }
  return {};
}

std::optional<HelperService::Operation> HelperService::parseOperation(std::string_view name) {
  for (Operation operation : allOperations) {
    if (wireName(operation) == name) return operation;
  }
  return std::nullopt;
}

std::string HelperService::socketPath() { return std::string(socketDirectory) + std::string(label); }

std::string_view HelperService::clientIdentifier() { return TESSARY_CLIENT_IDENTIFIER; }

std::string HelperService::codeSigningRequirement(std::string_view client, std::string_view teamIdentifier) {
  std::string text;
  text += "identifier ";
  text += '"';
  text += client;
  text += '"';
  text += " and anchor apple generic and certificate leaf[subject.OU] = ";
  text += '"';
  text += teamIdentifier;
  text += '"';
  return text;
}

}  // namespace tessary::protocol
