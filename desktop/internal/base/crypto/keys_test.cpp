#include "base/crypto/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/cli_test_util.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Bytes = std::vector<uint8_t>;
Bytes Unhex(std::string_view hex) { return HexDecode(hex).value(); }

// DER SubjectPublicKeyInfo of an uncompressed P-256 point.
Bytes P256Spki(std::string_view xHex, std::string_view yHex) {
  return Unhex(std::string("3059301306072a8648ce3d020106082a8648ce3d03010703420004") +
               std::string(xHex) + std::string(yHex));
}

// DER Ecdsa-Sig-Value of 32-byte r and s.
Bytes DerSignature(std::string_view rHex, std::string_view sHex) {
  auto integer = [](Bytes v) {
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    v.insert(v.begin(), {0x02, static_cast<uint8_t>(v.size())});
    return v;
  };
  Bytes r = integer(Unhex(rHex)), s = integer(Unhex(sHex));
  Bytes out = {0x30, static_cast<uint8_t>(r.size() + s.size())};
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

TEST(KeysTest, EcdsaP256Rfc6979Signatures) {
  // RFC 6979 A.2.5, P-256 with SHA-256.
  const Bytes spki = P256Spki("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6",
                              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const Bytes sample =
      DerSignature("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
                   "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  const Bytes test =
      DerSignature("f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
                   "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
  EXPECT_THAT(PublicKeyType(spki), IsOkAndHolds(KeyType::kEcdsaP256));
  EXPECT_THAT(VerifySignature(spki, AsBytes("sample"), sample), IsOk());
  EXPECT_THAT(VerifySignature(spki, AsBytes("test"), test), IsOk());
  EXPECT_THAT(VerifySignature(spki, AsBytes("test"), sample), ErrorIs(ErrBadSignature));
  EXPECT_THAT(VerifySignature(spki, AsBytes("Sample"), sample), ErrorIs(ErrBadSignature));
  EXPECT_THAT(VerifySignature(std::span(spki).first(40), AsBytes("sample"), sample),
              ErrorIs(ErrBadKey));
}

TEST(KeysTest, P256SignVerifyAndTampering) {
  auto key = PrivateKey::GenerateP256();
  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value() && other.has_value());
  EXPECT_EQ(key->Type(), KeyType::kEcdsaP256);
  const Bytes pub = key->PublicKeyDer();
  const Bytes msg(1000, 0x42);
  auto sig = key->Sign(msg);
  ASSERT_TRUE(sig.has_value()) << sig.error().Text();
  EXPECT_THAT(VerifySignature(pub, msg, *sig), IsOk());

  Bytes badMsg = msg;
  badMsg[500] ^= 1;
  EXPECT_THAT(VerifySignature(pub, badMsg, *sig), ErrorIs(ErrBadSignature));
  for (size_t i : {size_t{0}, size_t{10}, sig->size() - 1}) {
    Bytes badSig = *sig;
    badSig[i] ^= 0x01;
    EXPECT_THAT(VerifySignature(pub, msg, badSig), ErrorIs(ErrBadSignature)) << i;
  }
  EXPECT_THAT(VerifySignature(other->PublicKeyDer(), msg, *sig), ErrorIs(ErrBadSignature));
  EXPECT_THAT(VerifySignature(pub, msg, {}), ErrorIs(ErrBadSignature));
}

TEST(KeysTest, Pkcs8PemRoundTrip) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto pem = key->ToPem();
  ASSERT_TRUE(pem.has_value());
  EXPECT_THAT(std::string(pem->Reveal()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(fmt::format("{}", *pem), "REDACTED");
  auto back = PrivateKey::FromPem(pem->Reveal());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->PublicKeyDer(), key->PublicKeyDer());
  auto sig = back->Sign(AsBytes("x"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_THAT(VerifySignature(key->PublicKeyDer(), AsBytes("x"), *sig), IsOk());
}

TEST(KeysTest, FromPemRefusals) {
  EXPECT_THAT(PrivateKey::FromPem(""), ErrorIs(ErrBadPem));
  EXPECT_THAT(PrivateKey::FromPem(PemEncode("CERTIFICATE", Bytes{1, 2})), ErrorIs(ErrBadPem));
  EXPECT_THAT(PrivateKey::FromPem(PemEncode("PRIVATE KEY", Bytes{0x30, 0x03, 1, 2, 3})),
              ErrorIs(ErrBadKey));
  EXPECT_THAT(PrivateKey::FromPem(PemEncode("ENCRYPTED PRIVATE KEY", Bytes{0x30, 0x00})),
              ErrorIs(ErrBadKey));
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto der = key->ToDer();
  ASSERT_TRUE(der.has_value());
  Bytes trailing(der->RevealBytes().begin(), der->RevealBytes().end());
  trailing.push_back(0);
  EXPECT_THAT(PrivateKey::FromDer(trailing), ErrorIs(ErrBadKey));
}

// Keys written by the openssl tool load, and what we sign it verifies.
TEST(KeysTest, InteroperatesWithOpensslCli) {
  if (!testutil::HaveOpensslCli()) GTEST_SKIP() << "openssl command not available";
  testutil::ScratchDir dir;
  struct Case {
    std::string_view genCommand;
    KeyType want;
    std::string_view dgstDigest;  // "-sha256", or empty for Ed25519
  };
  const Case cases[] = {
      {"openssl ecparam -name prime256v1 -genkey -noout", KeyType::kEcdsaP256, "-sha256"},
      {"openssl genpkey -algorithm ED25519", KeyType::kEd25519, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.genCommand);
    auto gen = testutil::Run(std::string(c.genCommand));
    ASSERT_EQ(gen.status, 0) << gen.output;
    auto key = PrivateKey::FromPem(gen.output);
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    EXPECT_EQ(key->Type(), c.want);
    const std::string msg = "message signed here, verified by openssl";
    auto sig = key->Sign(AsBytes(msg));
    ASSERT_TRUE(sig.has_value());
    const std::string pub = dir.Write("pub.pem", PemEncode("PUBLIC KEY", key->PublicKeyDer()));
    const std::string msgPath = dir.Write("msg", msg);
    const std::string sigPath = dir.Write("sig", AsString(*sig));
    const std::string cmd = c.want == KeyType::kEd25519
                                ? "openssl pkeyutl -verify -pubin -inkey " + pub + " -rawin -in " +
                                      msgPath + " -sigfile " + sigPath
                                : "openssl dgst " + std::string(c.dgstDigest) + " -verify " + pub +
                                      " -signature " + sigPath + " " + msgPath;
    auto verify = testutil::Run(cmd);
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_THAT(verify.output, HasSubstr("Verif"));
  }
}

}  // namespace
}  // namespace sonavel::base::crypto
