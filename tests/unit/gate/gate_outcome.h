#pragma once
// A gate outcome as one text for expectations and their messages: "passed", or the name of
// the refusal, so that a failed expectation says which check refused.
#include <string>

#include "base/result.h"
#include "gate/refusal.h"

namespace tessary::testing {

template <class T>
std::string outcomeText(const Result<T, gate::Refusal>& outcome) {
  return outcome ? "passed" : std::string(gate::refusalName(outcome.error()));
}

inline std::string outcomeText(gate::Refusal refusal) { return std::string(gate::refusalName(refusal)); }

}  // namespace tessary::testing
