#include "protocol/helper_service.h"

namespace tessary::HelperService {

std::string_view wireName(Operation operation) {
  switch (operation) {
    case Operation::counters: return "counters";
    case Operation::energy: return "energy";
    case Operation::energyFrequent: return "energyFrequent";
    case Operation::hardware: return "hardware";
  }
  return {};
}

std::optional<Operation> parseOperation(std::string_view name) {
  for (Operation operation : allOperations) {
    if (wireName(operation) == name) return operation;
  }
  return std::nullopt;
}

}  // namespace tessary::HelperService
