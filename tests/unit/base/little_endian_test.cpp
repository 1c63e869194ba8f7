/*
 * Checks little-endian loads, stores and appends against byte patterns written out by hand, so a
 * swapped order or a wrong offset shows up as a different number.
 */
#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <array>

namespace tessary {
namespace {

TEST(LittleEndian, LeastSignificantByteFirstAtAnyOffset) {
  const Bytes bytes = {0xAA, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88, 0xBB};
  EXPECT_EQ(loadLittleEndian<std::uint8_t>(bytes, 1), 0x01u);
  EXPECT_EQ(loadLittleEndian<std::uint16_t>(bytes, 1), 0x0201u);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(bytes, 1), 0x04030201u);
  EXPECT_EQ(loadLittleEndian<std::uint64_t>(bytes, 1), 0x8807060504030201u);  // the top bit set
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(bytes), 0x030201AAu);
}

TEST(LittleEndian, StoresAndAppendsExactlyTheWidthAsked) {
  // The 0xEE filler exposes a store that writes too far: four bytes at offset 2 must leave bytes
  // 0, 1, 6 and 7 alone.
  std::array<std::uint8_t, 8> block;
  block.fill(0xEE);
  storeLittleEndian<std::uint32_t>(block, 2, 0x11223344);
  EXPECT_EQ(block, (std::array<std::uint8_t, 8>{0xEE, 0xEE, 0x44, 0x33, 0x22, 0x11, 0xEE, 0xEE}));
  storeLittleEndian<std::uint16_t>(block, 0, 0xABCD);
  EXPECT_EQ(loadLittleEndian<std::uint16_t>(block), 0xABCDu);
  EXPECT_EQ(loadLittleEndian<std::uint32_t>(block, 2), 0x11223344u);

  // Starts non-empty, so appending must keep 0x99 and grow the buffer by two, then eight bytes.
  Bytes out = {0x99};
  appendLittleEndian<std::uint16_t>(out, 0x0102);
  appendLittleEndian<std::uint64_t>(out, 0xF0E0D0C0B0A09080);
  EXPECT_EQ(out, (Bytes{0x99, 0x02, 0x01, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0}));
}

}  // namespace
}  // namespace tessary
