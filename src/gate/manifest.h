#pragma once
// The signed manifest: exact ASCII, one "key=value" per line, in this order:
//   format=1 / identifier=<id> / digest-alg=sha256 / size=<N> / digest=<64 lower-case hex>
// Anything else (other order, extra keys, spaces, upper-case hex, leading zeros) is malformed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::gate {

using Sha256 = std::array<std::uint8_t, 32>;

struct Manifest {
  std::string identifier;
  std::uint64_t size = 0;
  Sha256 digest{};
};

// Identifiers: 1 to 255 characters of [A-Za-z0-9._-].
bool isValidIdentifier(std::string_view identifier);
std::string formatManifest(const Manifest& manifest);
std::optional<Manifest> parseManifest(std::string_view text);

}  // namespace tessary::gate
