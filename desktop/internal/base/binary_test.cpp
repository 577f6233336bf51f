/*
 * Checks the byte-order loads, syncsafe decoding and unsynchronisation against hand-computed
 * values, each test passing literal bytes straight to the pure functions.
 */
#include "base/binary.h"

#include <gtest/gtest.h>

#include <string>

namespace sonavel::base::binary {
namespace {

TEST(Binary, LoadsBothByteOrders) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(BE16(b), 0x0102);
  EXPECT_EQ(BE24(b), 0x010203u);
  EXPECT_EQ(BE32(b), 0x01020304u);
  EXPECT_EQ(BE64(b), 0x0102030405060708ull);
  EXPECT_EQ(LE16(b), 0x0201);
  EXPECT_EQ(LE32(b), 0x04030201u);
}

TEST(Binary, SyncsafeTakesSevenBitsOfEachByte) {
  const uint8_t max[] = {0x7F, 0x7F, 0x7F, 0x7F};
  const uint8_t some[] = {0x00, 0x00, 0x02, 0x01};
  const uint8_t top[] = {0x00, 0x80, 0x00, 0x00};
  EXPECT_TRUE(SyncsafeOK(max));
  EXPECT_EQ(Syncsafe(max), (1u << 28) - 1);
  // The third byte counts in 128s: 2 << 7 is 256, plus 1 from the last byte.
  EXPECT_EQ(Syncsafe(some), 257u);
  EXPECT_FALSE(SyncsafeOK(top));
}

TEST(Binary, UnsyncDropsOnlyTheZeroAfterFF) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length; a plain C string would end at its first 00.
  EXPECT_EQ(Unsync("\xFF\x00\xE0"s), "\xFF\xE0"s);
  EXPECT_EQ(Unsync("\xFF\x00\x00"s), "\xFF\x00"s);  // the second 00 follows a 00
  // The leading 00 has no byte before it, so it stays.
  EXPECT_EQ(Unsync("\x00\xFF\xFF\x00"s), "\x00\xFF\xFF"s);
  EXPECT_EQ(Unsync(""), "");
}

}  // namespace
}  // namespace sonavel::base::binary
