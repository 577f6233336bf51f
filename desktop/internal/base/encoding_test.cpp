/*
 * Tests the hex and base64 functions against fixed texts and by round trip. Tables of cases pin
 * down both the accepted bytes and the wording and byte offset of refusals, so a change to an
 * error message in the encoder's source shows up here. Accepted results are compared as byte
 * vectors; refusals are checked twice, by sentinel identity and by text.
 */
#include "base/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::base {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::Eq;
using ::testing::HasSubstr;

// Lets expected bytes be written as text; bytes above 0x7F convert to the same uint8_t values
// whether or not char is signed.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The values sit at the edges of each digit and of the sign bit. Empty text is a success with no
// bytes, not an error.
TEST(HexTest, EncodeIsLowerCaseAndDecodeTakesEitherCase) {
  const std::vector<uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "00017f80abff");
  EXPECT_EQ(HexEncode(std::string_view("\x9f\x86", 2)), "9f86");
  EXPECT_THAT(HexDecode("00017f80abff"), IsOkAndHolds(Eq(bytes)));
  EXPECT_THAT(HexDecode("00017F80ABFF"), IsOkAndHolds(Eq(bytes)));
  EXPECT_THAT(HexDecode(""), IsOkAndHolds(Eq(std::vector<uint8_t>{})));
}

TEST(HexTest, DecodeRefusals) {
  struct Case {
    std::string_view text, wantText;
  };
  // The length is checked before the characters: " 0a" is reported as odd, and its space goes
  // unmentioned, while "0a 0" is even and so gets as far as the space at byte 2. "0x0a" shows that
  // a prefix is not skipped.
  const Case cases[] = {
      {"abc", "encoding: invalid hex: odd length 3"},
      {"0g", "encoding: invalid hex at byte 1"},
      {"g0", "encoding: invalid hex at byte 0"},
      {" 0a", "encoding: invalid hex: odd length 3"},
      {"0a 0", "encoding: invalid hex at byte 2"},
      {"0x0a", "encoding: invalid hex at byte 1"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.text);
    EXPECT_THAT(r, ErrorIs(ErrInvalidHex)) << c.text;
    EXPECT_THAT(r, ErrorHasText(c.wantText)) << c.text;
  }
}

TEST(Base64Test, EncodeRfc4648VectorsInEveryFormat) {
  struct Case {
    std::string_view in, std, rawStd;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.in;
    EXPECT_EQ(Base64Encode(c.in, kBase64RawStd), c.rawStd) << c.in;
    EXPECT_THAT(Base64Decode(c.std, kBase64Std.Strict()), IsOkAndHolds(Eq(Bytes(c.in))));
    // Decoding the standard text with the URL format works because none of these vectors contains
    // a character on which the alphabets differ.
    EXPECT_THAT(Base64Decode(c.rawStd, kBase64RawUrl.Strict()), IsOkAndHolds(Eq(Bytes(c.in))));
  }
  // The two alphabets differ only in the last two characters.
  const std::vector<uint8_t> high = {0xfb, 0xff, 0xbf};
  // The 24 bits split into 62, 63, 62, 63, so both differing characters appear twice.
  EXPECT_EQ(Base64Encode(high), "+/+/");
  EXPECT_EQ(Base64Encode(high, kBase64Url), "-_-_");
  // Two bytes leave four bits, 1111, which are filled up with two zeros to 60, the character '8'.
  EXPECT_EQ(Base64Encode(std::span(high).first(2), kBase64Url), "-_8=");
  EXPECT_EQ(Base64Encode(std::span(high).first(2), kBase64RawUrl), "-_8");
}

TEST(Base64Test, DecodeTable) {
  struct Case {
    std::string_view text;
    Base64Format format;
    bool ok;
    std::string_view want;  // bytes when ok, else a piece of the error text
  };
  // Refused texts are built to reach the check they name. "Zm 9" and "Zm9v\nYmF" have lengths that
  // pass, so the blank and the line break are what fail. In "Zg==Zg==" the last two "=" are
  // removed as padding, and the first one left, at byte 2, is reported. "QUI=" and "QUJ=" both
  // carry "AB" and differ in the two unused bits, 00 against 01.
  const Case cases[] = {
      {"Zg==", kBase64Std, true, "f"},
      {"Zg", kBase64RawStd, true, "f"},
      {"-_8=", kBase64Url, true, "\xfb\xff"},
      {"-_8", kBase64RawUrl, true, "\xfb\xff"},
      // Padding where there should be none, and none where it is needed.
      {"Zg=", kBase64Std, false, "length not a multiple of 4 at byte 3"},
      {"Zg", kBase64Std, false, "length not a multiple of 4"},
      {"Zg==", kBase64RawStd, false, "misplaced padding at byte 2"},
      {"Z===", kBase64Std, false, "too much padding at byte 1"},
      {"====", kBase64Std, false, "too much padding at byte 0"},
      {"Zg==Zg==", kBase64Std, false, "misplaced padding at byte 2"},
      {"Z", kBase64RawStd, false, "truncated at byte 0"},
      {"Zm9vY", kBase64RawUrl, false, "truncated at byte 4"},
      // Characters outside the alphabet, blanks and line breaks.
      {"-_8=", kBase64Std, false, "character outside the alphabet at byte 0"},
      {"+/8=", kBase64Url, false, "character outside the alphabet at byte 0"},
      {"Zm9v\nYmF", kBase64RawStd, false, "character outside the alphabet at byte 4"},
      {"Zm 9", kBase64RawStd, false, "character outside the alphabet at byte 2"},
      {"Zm\xc3\xa9", kBase64Std, false, "character outside the alphabet at byte 2"},
      // Non-zero unused bits pass unless the format is strict.
      {"QR==", kBase64Std, true, "A"},
      {"QQ==", kBase64Std.Strict(), true, "A"},
      {"QR==", kBase64Std.Strict(), false, "non-zero padding bits at byte 1"},
      {"QUJ=", kBase64Std.Strict(), false, "non-zero padding bits at byte 2"},
      {"QUI=", kBase64Std.Strict(), true, "AB"},
      {"QUJ", kBase64RawUrl.Strict(), false, "non-zero padding bits at byte 2"},
      {"QUJ", kBase64RawUrl, true, "AB"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text, c.format);
    if (c.ok) {
      EXPECT_THAT(r, IsOkAndHolds(Eq(Bytes(c.want)))) << c.text;
    } else {
      EXPECT_THAT(r, ErrorIs(ErrInvalidBase64)) << c.text;
      // A substring is enough here, since the table leaves out the sentinel's prefix and sometimes
      // the offset.
      EXPECT_THAT(r, ErrorHasText(HasSubstr(c.want))) << c.text;
    }
  }
}

// The lengths cover each remainder modulo 3, both near zero and near 256, and the full 256 bytes
// hold every value once.
TEST(Base64Test, RoundTripOfEveryByteValueAndLength) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  for (Base64Format f : {kBase64Std, kBase64RawStd, kBase64Url, kBase64RawUrl}) {
    for (size_t n : {0, 1, 2, 3, 254, 255, 256}) {
      std::span<const uint8_t> in(all.data(), n);
      // Strict decoding also proves that the encoder leaves the unused bits zero.
      auto back = Base64Decode(Base64Encode(in, f), f.Strict());
      // Must stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      EXPECT_TRUE(std::ranges::equal(*back, in)) << n;
    }
  }
}

}  // namespace
}  // namespace sonavel::base
