/*
 * Tests the hashes, HMAC and HKDF against published vectors and against each other. Streaming is
 * compared with the one-shot hash over many ways of cutting the same data, and HKDF is run both in
 * its separate steps and as a whole. Expected values are lower-case hex, so results pass through
 * HexEncode before being compared. The last test covers the length limits, including the largest
 * output that is allowed.
 */
#include "base/crypto/hash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::base::crypto {
namespace {

using ::sonavel::testing::ErrorIs;

std::vector<uint8_t> Unhex(std::string_view hex) { return HexDecode(hex).value(); }
std::vector<uint8_t> Repeat(uint8_t b, size_t n) { return std::vector<uint8_t>(n, b); }

// 56 characters, or 448 bits. With the padding byte and the 8-byte length that makes 65 bytes, so
// SHA's padding spills into a second 64-byte block.
constexpr std::string_view kAbc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

TEST(HashTest, ShaKnownAnswers) {
  struct Case {
    // An owning string, because the million-byte input is built at run time and a view of it would
    // dangle.
    std::string in;
    std::string_view sha1, sha256;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(kAbc448), "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // A failure prints the input's size, as one input is a million bytes long.
    EXPECT_EQ(HexEncode(Sha1(c.in)), c.sha1) << c.in.size();
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.sha256) << c.in.size();
    EXPECT_EQ(Sha256Hex(c.in), c.sha256);
    // Covers the byte overload; the line above takes the text one.
    EXPECT_EQ(Sha256Hex(AsBytes(c.in)), c.sha256);
  }
}

TEST(HashTest, StreamingEqualsOneShotAtEverySplit) {
  std::string data;
  // The cast wraps the values: i = 36 gives 255 and i = 37 gives 6. As 7 and 256 have no common
  // factor, the pattern repeats only after 256 bytes, so blocks differ from one another.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  const Sha256Digest want = Sha256(data);
  // One hasher serves all the splits, so a Finish that left old state behind would break the next
  // comparison.
  Sha256Hasher h;
  // Two pieces split at every point, covering splits inside and at the
  // edges of the 64-byte block, then three pieces.
  for (size_t i = 0; i <= data.size(); ++i) {
    // At i = 0 and i = 300 one of the pieces is empty, which must not change the digest.
    h.Update(std::string_view(data).substr(0, i));
    h.Update(std::string_view(data).substr(i));
    ASSERT_EQ(h.Finish(), want) << "split at " << i;
  }
  // Steps of 13 and 29 keep the number of combinations small. The middle piece is empty whenever j
  // equals i, and the last piece goes through the byte overload.
  for (size_t i = 0; i <= data.size(); i += 13) {
    for (size_t j = i; j <= data.size(); j += 29) {
      h.Update(std::string_view(data).substr(0, i));
      h.Update(std::string_view(data).substr(i, j - i));
      h.Update(AsBytes(std::string_view(data).substr(j)));
      ASSERT_EQ(h.Finish(), want) << i << "," << j;
    }
  }
  // Finish starts over, and a moved hasher keeps its state.
  EXPECT_EQ(HexEncode(h.Finish()), HexEncode(Sha256("")));
  h.Update("ab");
  // The move happens in mid-message: "ab" was hashed before it and "c" comes after.
  Sha256Hasher moved = std::move(h);
  moved.Update("c");
  EXPECT_EQ(moved.Finish(), Sha256("abc"));
}

TEST(HashTest, HmacSha256Rfc4231) {
  struct Case {
    int number;
    std::vector<uint8_t> key, data;
    std::string_view want;
  };
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // The numbers are those of RFC 4231, whose case 5 checks a tag cut to 128 bits; HmacSha256
  // returns only full tags. The 131-byte keys exceed the 64-byte block, so HMAC hashes them first.
  const Case cases[] = {
      {1, Repeat(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Repeat(0xaa, 20), Repeat(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Repeat(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {6, Repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, Repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size "
            "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  // HMAC fills a short key up to 64 bytes with zeros, which is why the empty key and 32 zero bytes
  // agree in the check after the loop.
  for (const auto& c : cases) {
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want) << "case " << c.number;
  }
  // An empty key is a key of zeros (what HKDF's absent salt relies on).
  EXPECT_EQ(HmacSha256({}, Repeat(1, 5)), HmacSha256(Repeat(0, 32), Repeat(1, 5)));
}

TEST(HashTest, HkdfRfc5869) {
  struct Case {
    int number;
    std::vector<uint8_t> salt, info;
    std::string_view prk, okm;
  };
  const Case cases[] = {
      {1, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"),
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // Empty salt and info, as the Secret Service session key uses them.
      {3,
       {},
       {},
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  // Both RFC cases use this same input keying material.
  const std::vector<uint8_t> ikm = Repeat(0x0b, 22);
  for (const auto& c : cases) {
    Secret prk = HkdfExtractSha256(c.salt, ikm);
    EXPECT_EQ(HexEncode(prk.RevealBytes()), c.prk) << "case " << c.number;
    // 42 bytes take one full 32-byte block and 10 bytes of a second, so both the chaining of
    // blocks and the final cut are tested.
    auto expanded = HkdfExpandSha256(prk.RevealBytes(), c.info, 42);
    ASSERT_TRUE(expanded.has_value()) << expanded.error().Text();
    EXPECT_EQ(HexEncode(expanded->RevealBytes()), c.okm) << "case " << c.number;
    // The combined call must give the same bytes as the two steps above.
    auto whole = HkdfSha256(ikm, c.salt, c.info, 42);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    EXPECT_EQ(HexEncode(whole->RevealBytes()), c.okm) << "case " << c.number;
    // A shorter output is a prefix of the longer one.
    auto key16 = HkdfSha256(ikm, c.salt, c.info, 16);
    ASSERT_TRUE(key16.has_value());
    // 16 bytes are 32 hex digits.
    EXPECT_EQ(HexEncode(key16->RevealBytes()), c.okm.substr(0, 32));
  }
}

TEST(HashTest, HkdfRefusesImpossibleLengths) {
  const std::vector<uint8_t> ikm = Repeat(1, 32);
  EXPECT_THAT(HkdfSha256(ikm, {}, {}, 0), ErrorIs(ErrInvalidArgument));
  // 8161 bytes would need a 256th block.
  EXPECT_THAT(HkdfSha256(ikm, {}, {}, 255 * 32 + 1), ErrorIs(ErrInvalidArgument));
  // The length 16 is valid, so the refusal comes from the key, one byte short of the 32 required.
  EXPECT_THAT(HkdfExpandSha256(Repeat(1, 31), {}, 16), ErrorIs(ErrInvalidArgument));
  // Exactly 8160 bytes must still succeed, which fixes the limit from the other side.
  auto longest = HkdfSha256(ikm, {}, {}, 255 * 32);
  ASSERT_TRUE(longest.has_value()) << longest.error().Text();
  EXPECT_EQ(longest->Size(), 255u * 32);
}

}  // namespace
}  // namespace sonavel::base::crypto
