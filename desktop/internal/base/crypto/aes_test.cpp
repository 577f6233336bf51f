/*
 * Checks the AES-128-CBC functions against published vectors, round trips and hand-made bad input.
 * The unpadded mode doubles as a tool: by encrypting chosen final blocks with it, the tests can
 * build ciphertexts whose padding is wrong in a known way. Key, IV and vectors are shared
 * constants that the tests only read.
 */
#include "base/crypto/aes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;

std::vector<uint8_t> Unhex(std::string_view hex) { return HexDecode(hex).value(); }

// NIST SP 800-38A, F.2.1 and F.2.2 (CBC-AES128).
const std::vector<uint8_t> kKey = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> kIv = Unhex("000102030405060708090a0b0c0d0e0f");
// Four 16-byte blocks, so the vector can be used without padding.
const std::vector<uint8_t> kPlain = Unhex(
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
const std::vector<uint8_t> kCipher = Unhex(
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");

// Each direction is compared with the published value separately; a mere round trip would also
// pass if both directions shared the same mistake.
TEST(AesTest, NistVectorsWithoutPadding) {
  auto ct = Aes128CbcEncrypt(kKey, kIv, kPlain, CbcPadding::kNone);
  ASSERT_TRUE(ct.has_value()) << ct.error().Text();
  EXPECT_EQ(HexEncode(*ct), HexEncode(kCipher));
  auto pt = Aes128CbcDecrypt(kKey, kIv, kCipher, CbcPadding::kNone);
  ASSERT_TRUE(pt.has_value()) << pt.error().Text();
  EXPECT_EQ(HexEncode(pt->RevealBytes()), HexEncode(kPlain));
}

// The 64-byte plaintext must become 80 bytes of ciphertext, and decryption must drop the added
// block again.
TEST(AesTest, Pkcs7AppendsAWholeBlockToWholeBlocks) {
  auto ct = Aes128CbcEncrypt(kKey, kIv, kPlain);
  ASSERT_TRUE(ct.has_value());
  ASSERT_EQ(ct->size(), kPlain.size() + kAesBlockSize);
  // The NIST blocks come first; the padding block is the encryption of
  // sixteen 0x10 bytes chained on the last NIST block.
  EXPECT_EQ(HexEncode(std::span(*ct).first(kCipher.size())), HexEncode(kCipher));
  std::vector<uint8_t> pad(16, 0x10);
  // CBC mixes each block with the ciphertext block before it, so encrypting the padding alone with
  // the last ciphertext block as its IV must give the same bytes as encrypting it in sequence.
  auto lastIv = std::span(kCipher).last(16);
  auto padBlock = Aes128CbcEncrypt(kKey, lastIv, pad, CbcPadding::kNone);
  ASSERT_TRUE(padBlock.has_value());
  EXPECT_EQ(HexEncode(std::span(*ct).last(16)), HexEncode(*padBlock));
  auto pt = Aes128CbcDecrypt(kKey, kIv, *ct);
  ASSERT_TRUE(pt.has_value());
  EXPECT_EQ(HexEncode(pt->RevealBytes()), HexEncode(kPlain));
}

// Covers the empty message and both sides of one and two blocks. The expected size is the next
// multiple of 16 above n: 0 and 15 give 16, 16 gives 32, and 33 gives 48.
TEST(AesTest, Pkcs7RoundTripAtEveryLengthAroundABlock) {
  for (size_t n = 0; n <= 33; ++n) {
    std::vector<uint8_t> msg(n);
    // Bytes that differ by position, reduced modulo 256, so lost or reordered data would show up
    // in the comparison.
    for (size_t i = 0; i < n; ++i) msg[i] = static_cast<uint8_t>(i * 31);
    auto ct = Aes128CbcEncrypt(kKey, kIv, msg);
    ASSERT_TRUE(ct.has_value());
    EXPECT_EQ(ct->size(), (n / 16 + 1) * 16) << n;
    auto pt = Aes128CbcDecrypt(kKey, kIv, *ct);
    ASSERT_TRUE(pt.has_value()) << n;
    EXPECT_TRUE(std::ranges::equal(pt->RevealBytes(), msg)) << n;
  }
}

// Encrypts each block without padding, then decrypts it with the default PKCS#7 check, so the
// table's bytes are exactly what the check sees. A block ending in 01 keeps 15 bytes, one ending
// in three 03 bytes keeps 13, and sixteen 10 bytes leave nothing.
TEST(AesTest, BadPaddingIsRefused) {
  struct Case {
    std::string_view lastBlock;  // plaintext of the final block, before encryption
    int wantLength;              // -1 for a refusal
  };
  const Case cases[] = {
      {"00000000000000000000000000000001", 15},
      {"10101010101010101010101010101010", 0},
      {"00000000000000000000000000"
       "030303",
       13},
      {"00000000000000000000000000000000", -1},  // zero is no padding length
      {"11111111111111111111111111111111", -1},  // 17 is more than a block
      {"ffffffffffffffffffffffffffffffff", -1},
      {"00000000000000000000000000"
       "030203",
       -1},  // one byte differs
      {"0000000000000000000000000000"
       "0302",
       -1},
      {"0f101010101010101010101010101010", -1},  // first of sixteen differs
  };
  for (const auto& c : cases) {
    auto block = Unhex(c.lastBlock);
    auto ct = Aes128CbcEncrypt(kKey, kIv, block, CbcPadding::kNone);
    ASSERT_TRUE(ct.has_value());
    auto pt = Aes128CbcDecrypt(kKey, kIv, *ct);
    if (c.wantLength < 0) {
      // Every refusal is expected to carry the same error, whichever padding rule was broken.
      EXPECT_THAT(pt, ErrorIs(ErrBadCiphertext)) << c.lastBlock;
    } else {
      ASSERT_TRUE(pt.has_value()) << c.lastBlock;
      EXPECT_EQ(pt->Size(), static_cast<size_t>(c.wantLength)) << c.lastBlock;
    }
  }
}

// Sizes just below and above a block are tried because a rounding slip would show there. In each
// call only one argument has a wrong size, so the expected error can come from that argument
// alone.
TEST(AesTest, SizesAreChecked) {
  const std::vector<uint8_t> block(16, 0);
  EXPECT_THAT(Aes128CbcDecrypt(kKey, kIv, {}), ErrorIs(ErrBadCiphertext));
  EXPECT_THAT(Aes128CbcDecrypt(kKey, kIv, std::span(kCipher).first(15)), ErrorIs(ErrBadCiphertext));
  EXPECT_THAT(Aes128CbcDecrypt(kKey, kIv, std::span(kCipher).first(17)), ErrorIs(ErrBadCiphertext));
  EXPECT_THAT(Aes128CbcDecrypt(std::span(kKey).first(15), kIv, kCipher),
              ErrorIs(ErrInvalidArgument));
  EXPECT_THAT(Aes128CbcEncrypt(kKey, std::span(kIv).first(8), block), ErrorIs(ErrInvalidArgument));
  EXPECT_THAT(Aes128CbcEncrypt(kKey, kIv, std::span(block).first(15), CbcPadding::kNone),
              ErrorIs(ErrInvalidArgument));
}

}  // namespace
}  // namespace sonavel::base::crypto
