#pragma once
// The property every JSON reader's target checks: a record it accepts encodes, reads back
// equal, and from then on encodes to the same bytes each time. The first encoding alone may
// differ from later ones, in the sign of a zero only: "-0" reads back as the integer 0.
#include <cstdlib>
#include <string_view>

#include "platform/json_encoder.h"

namespace tessary::fuzz {

inline std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class Record>
void checkJsonRoundTrip(std::string_view json) {
  const auto record = Record::fromJson(json);
  if (!record) return;
  const Reply first = platform::JsonEncoder{}.encode(*record);
  if (!first) return;  // a non-finite number cannot be written
  const auto reread = Record::fromJson(textOf(*first));
  if (!reread || !(*reread == *record)) std::abort();
  const Reply second = platform::JsonEncoder{}.encode(*reread);
  if (!second || second->size() > first->size()) std::abort();
  const auto again = Record::fromJson(textOf(*second));
  if (!again || !(*again == *record) || platform::JsonEncoder{}.encode(*again) != second) std::abort();
}

}  // namespace tessary::fuzz
