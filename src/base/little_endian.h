#pragma once
// Unsigned integers as little-endian bytes, whatever the host's byte order: the frames of the
// message channel, the counter snapshot and the controller's parameter blocks all lay their
// integers out this way. The width is always spelled at the call (loadLittleEndian<
// std::uint32_t>), so that a wider argument never writes more bytes than the layout has.
// The caller makes sure the bytes are there.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "base/bytes.h"

namespace tessary {

// The integer in the sizeof(U) bytes of `bytes` from `offset` on.
template <std::unsigned_integral U>
constexpr U loadLittleEndian(std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
  U value = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) value |= static_cast<U>(U{bytes[offset + i]} << (8 * i));
  return value;
}

// Writes `value` over the sizeof(U) bytes of `bytes` from `offset` on.
template <std::unsigned_integral U>
constexpr void storeLittleEndian(std::span<std::uint8_t> bytes, std::size_t offset, std::type_identity_t<U> value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Appends the sizeof(U) bytes of `value`.
template <std::unsigned_integral U>
void appendLittleEndian(Bytes& out, std::type_identity_t<U> value) {
  for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace tessary
