/*
 * Tests Ed25519 signing, verification and key derivation against the published RFC 8032 vectors,
 * then against damaged input, wrong sizes and fresh keys. The vectors are kept as hex in one
 * table, which the first three tests decode with Unhex. The refusal tests also check which error
 * comes back, since callers tell a bad key from a bad signature by it.
 */
#include "base/crypto/ed25519.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Calls value() without a check, so it is only for hex known to be well formed.
std::vector<uint8_t> Unhex(std::string_view hex) { return HexDecode(hex).value(); }

struct Rfc8032Case {
  int number;
  std::string_view seed, pub, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {1, "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
     "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {2, "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
     "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {3, "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7"
     "60984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, Rfc8032KnownAnswers) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.number);
    const auto seed = Unhex(c.seed), pub = Unhex(c.pub), msg = Unhex(c.message),
               sig = Unhex(c.signature);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared. Verification takes
    // the table's key and signature rather than the ones just made, so it is tested independently
    // of signing.
    auto derived = Ed25519PublicKeyOf(seed);
    ASSERT_TRUE(derived.has_value());
    EXPECT_EQ(HexEncode(*derived), c.pub);
    auto signedMsg = Ed25519Sign(seed, msg);
    ASSERT_TRUE(signedMsg.has_value());
    EXPECT_EQ(HexEncode(*signedMsg), c.signature);
    EXPECT_THAT(Ed25519Verify(pub, msg, sig), IsOk());
  }
}

TEST(Ed25519Test, EveryFlippedBitIsRefused) {
  // Index 2 is RFC test 3, whose two-byte message gives 16 message bits to flip besides the 512
  // signature bits.
  const auto& c = kRfc8032[2];
  const auto pub = Unhex(c.pub), msg = Unhex(c.message), sig = Unhex(c.signature);
  for (size_t bit = 0; bit < sig.size() * 8; ++bit) {
    auto bad = sig;
    // Bit 13, for example, is in byte 1 with mask 1 << 5 = 0x20.
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_THAT(Ed25519Verify(pub, msg, bad), ErrorIs(ErrBadSignature)) << "signature bit " << bit;
  }
  for (size_t bit = 0; bit < msg.size() * 8; ++bit) {
    auto bad = msg;
    bad[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    ASSERT_THAT(Ed25519Verify(pub, bad, sig), ErrorIs(ErrBadSignature)) << "message bit " << bit;
  }
  // Another key, a longer or shorter message.
  EXPECT_THAT(Ed25519Verify(Unhex(kRfc8032[1].pub), msg, sig), ErrorIs(ErrBadSignature));
  auto longer = msg;
  longer.push_back(0);
  EXPECT_THAT(Ed25519Verify(pub, longer, sig), ErrorIs(ErrBadSignature));
  // Cuts the message af82 down to af.
  EXPECT_THAT(Ed25519Verify(pub, std::span(msg).first(1), sig), ErrorIs(ErrBadSignature));
}

TEST(Ed25519Test, WrongSizesAreRefused) {
  const auto& c = kRfc8032[0];
  const auto pub = Unhex(c.pub), sig = Unhex(c.signature);
  // Each call has one wrong length, one byte off the limit, so the error names the argument at
  // fault. The signature is tried at both 63 and 65 bytes.
  EXPECT_THAT(Ed25519Verify(std::span(pub).first(31), {}, sig), ErrorIs(ErrBadKey));
  EXPECT_THAT(Ed25519Verify(pub, {}, std::span(sig).first(63)), ErrorIs(ErrBadSignature));
  auto sig65 = sig;
  sig65.push_back(0);
  EXPECT_THAT(Ed25519Verify(pub, {}, sig65), ErrorIs(ErrBadSignature));
  // Only the length matters here: 31 and 33 bytes are refused before the seed is used.
  EXPECT_THAT(Ed25519Sign(std::vector<uint8_t>(31, 1), {}), ErrorIs(ErrBadKey));
  EXPECT_THAT(Ed25519PublicKeyOf(std::vector<uint8_t>(33, 1)), ErrorIs(ErrBadKey));
}

TEST(Ed25519Test, GeneratedKeysSignAndVerify) {
  auto a = Ed25519Generate();
  auto b = Ed25519Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->seed.Size(), kEd25519SeedSize);
  EXPECT_NE(a->publicKey, b->publicKey);
  const std::string_view msg = "UPDATE-SHA256SUMS contents\n";
  auto sig = Ed25519Sign(a->seed.RevealBytes(), AsBytes(msg));
  ASSERT_TRUE(sig.has_value());
  // Success under a's key shows that the seed and public key in the pair belong together; the
  // refusal under b's shows that the key matters.
  EXPECT_THAT(Ed25519Verify(a->publicKey, AsBytes(msg), *sig), IsOk());
  EXPECT_THAT(Ed25519Verify(b->publicKey, AsBytes(msg), *sig), ErrorIs(ErrBadSignature));
}

}  // namespace
}  // namespace sonavel::base::crypto
