#pragma once
// The byte block that crosses every reply boundary. Absent is the only failure a client sees.
#include <cstdint>
#include <optional>
#include <vector>

namespace tessary {

using Bytes = std::vector<std::uint8_t>;
using Reply = std::optional<Bytes>;

}  // namespace tessary
