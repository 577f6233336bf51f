/*
 * Checks the Diffie-Hellman group, key creation and shared secrets against values worked out
 * separately with OpenSSL's BIGNUM arithmetic. PrimePlus builds numbers next to the prime p to
 * probe both ends of the range 2..p-2, and ModExpPadded recomputes a power mod p to compare with
 * DhGroup2Key. Generated keys show that two parties agree, while fixed exponents give the same
 * answer on each run.
 */
#include "base/crypto/dh.h"

#include <openssl/bn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

using Bytes = std::vector<uint8_t>;

// Begin and end come from two separate calls, so both spans must view the same storage.
Bytes Prime() { return Bytes(DhGroup2Prime().begin(), DhGroup2Prime().end()); }

// p + delta as big-endian bytes (delta small, may be negative).
Bytes PrimePlus(int delta) {
  BIGNUM* bn = BN_bin2bn(DhGroup2Prime().data(), kDhGroup2Size, nullptr);
  // The word functions take unsigned amounts, so a negative delta is negated and subtracted.
  if (delta >= 0)
    BN_add_word(bn, static_cast<BN_ULONG>(delta));
  else
    BN_sub_word(bn, static_cast<BN_ULONG>(-delta));
  Bytes out(BN_num_bytes(bn));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// base^exp mod p, 128 bytes, computed independently with BIGNUM.
Bytes ModExpPadded(const Bytes& base, const Bytes& exp) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* b = BN_bin2bn(base.data(), static_cast<int>(base.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exp.data(), static_cast<int>(exp.size()), nullptr);
  BIGNUM* p = BN_bin2bn(DhGroup2Prime().data(), kDhGroup2Size, nullptr);
  BIGNUM* r = BN_new();
  BN_mod_exp(r, b, e, p, ctx);
  Bytes out(kDhGroup2Size);
  // Pads on the left to 128 bytes, the form SharedSecret returns; BN_bn2bin would drop leading
  // zeros.
  BN_bn2binpad(r, out.data(), kDhGroup2Size);
  BN_free(b), BN_free(e), BN_free(p), BN_free(r), BN_CTX_free(ctx);
  return out;
}

// PrimePlus and ModExpPadded take p from DhGroup2Prime and would follow a wrong constant; this
// comparison ties it to an outside source.
TEST(DhTest, PrimeIsOakleyGroupTwo) {
  // OpenSSL carries the same RFC 2409 prime for reference.
  BIGNUM* ref = BN_get_rfc2409_prime_1024(nullptr);
  Bytes want(kDhGroup2Size);
  BN_bn2binpad(ref, want.data(), kDhGroup2Size);
  BN_free(ref);
  EXPECT_EQ(HexEncode(Prime()), HexEncode(want));
}

TEST(DhTest, TwoPartiesAgreeOn128Bytes) {
  auto a = DhGroup2Key::Generate();
  auto b = DhGroup2Key::Generate();
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value()) << b.error().Text();
  EXPECT_NE(a->PublicValue(), b->PublicValue());
  for (const auto* k : {&*a, &*b}) {
    ASSERT_FALSE(k->PublicValue().empty());
    EXPECT_NE(k->PublicValue().front(), 0) << "public values carry no leading zeros";
  }
  auto sa = a->SharedSecret(b->PublicValue());
  auto sb = b->SharedSecret(a->PublicValue());
  ASSERT_TRUE(sa.has_value()) << sa.error().Text();
  ASSERT_TRUE(sb.has_value()) << sb.error().Text();
  EXPECT_EQ(sa->Size(), kDhGroup2Size);
  EXPECT_TRUE(*sa == *sb);
}

TEST(DhTest, KnownAnswersShowLeftPadding) {
  // x = 2: the public value 2^2 = 4 is one byte; the secret with peer
  // value 2 is also 4, written as 127 zero bytes and then 4.
  auto k = DhGroup2Key::FromPrivateExponent(Bytes{2});
  ASSERT_TRUE(k.has_value()) << k.error().Text();
  EXPECT_EQ(k->PublicValue(), Bytes{4});
  auto s = k->SharedSecret(Bytes{2});
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  Bytes want(kDhGroup2Size, 0);
  want.back() = 4;
  EXPECT_EQ(HexEncode(s->RevealBytes()), HexEncode(want));

  // A full-size exponent and peer value against an independent computation.
  Bytes x(kDhGroup2Size), peer(kDhGroup2Size);
  // The casts keep the low byte: x[7] is 0x5a ^ 0x03 = 0x59, since 7 * 37 = 259 = 0x103.
  for (size_t i = 0; i < kDhGroup2Size; ++i) {
    x[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
    peer[i] = static_cast<uint8_t>(0x3c + i * 11);
  }
  x[0] = 0x7f, peer[0] = 0x01;  // both below p
  auto big = DhGroup2Key::FromPrivateExponent(x);
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  Bytes pub = ModExpPadded(Bytes{2}, x);
  // PublicValue drops leading zeros but pub is padded, so a zero first byte, two hex digits, is
  // skipped before comparing.
  EXPECT_EQ(HexEncode(big->PublicValue()), HexEncode(pub).substr(2 * (pub[0] == 0 ? 1 : 0)));
  auto shared = big->SharedSecret(peer);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(HexEncode(shared->RevealBytes()), HexEncode(ModExpPadded(peer, x)));
}

TEST(DhTest, PeerValuesOutsideTwoToPMinusTwoAreRefused) {
  auto k = DhGroup2Key::Generate();
  ASSERT_TRUE(k.has_value());
  // The value counts, not the length: {0, 0, 1} is still 1. Modulo p, p-1 is -1, whose powers are
  // only 1 and p-1, while p and p+1 reduce to 0 and 1.
  const Bytes refused[] = {
      {},
      Bytes{0},
      Bytes{1},
      Bytes{0, 0, 1},
      PrimePlus(-1),
      Prime(),
      PrimePlus(1),
      Bytes(kDhGroup2Size, 0xff),
      Bytes(kDhGroup2Size + 1, 0),  // longer than the group, even if small
  };
  for (const Bytes& v : refused) {
    EXPECT_THAT(k->SharedSecret(v), ErrorIs(ErrBadPublicValue)) << HexEncode(v);
  }
  // Both ends of the range are included, and leading zeros do not change the value.
  for (const Bytes& v : {Bytes{2}, Bytes{0, 0, 2}, PrimePlus(-2)}) {
    EXPECT_THAT(k->SharedSecret(v), IsOk()) << HexEncode(v);
  }
}

TEST(DhTest, PrivateExponentRange) {
  // Exponents have the same bounds as peer values but fail with ErrBadKey.
  for (const Bytes& x : {Bytes{}, Bytes{1}, PrimePlus(-1), Prime(), Bytes(kDhGroup2Size + 1, 0)}) {
    EXPECT_THAT(DhGroup2Key::FromPrivateExponent(x), ErrorIs(ErrBadKey)) << HexEncode(x);
  }
  for (const Bytes& x : {Bytes{2}, PrimePlus(-2)}) {
    EXPECT_THAT(DhGroup2Key::FromPrivateExponent(x), IsOk()) << HexEncode(x);
  }
}

}  // namespace
}  // namespace sonavel::base::crypto
