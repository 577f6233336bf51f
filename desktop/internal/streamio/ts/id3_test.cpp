/*
 * Checks title reading, the undoing of unsynchronisation and header measuring against tags held as
 * byte strings. Most title cases go through the Id3Tag builder in one table; tags it cannot write,
 * such as version 2.2, are spelled out byte by byte. Literals that contain zero bytes are given an
 * explicit length, as they would otherwise end at the first one.
 */
#include "streamio/ts/id3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamio/ts/ts_test_util.h"

namespace sonavel::streamio::ts {
namespace {

using testutil::Id3Tag;

// A view into `s`, valid only while that string lives; a temporary passed here lasts until the end
// of the full expression.
std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Builds a text body with encoding byte 1, a little-endian mark, low byte first in each unit (S
// becomes 53 00) and a two-byte terminator.
std::string Utf16BOM(std::u16string_view s) {
  std::string out = "\x01\xFF\xFE";
  for (char16_t u : s) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out + std::string(2, '\0');
}

TEST(Id3Title, Tags) {
  // Extended header of version 4: a synchsafe size of 6 covering itself.
  const std::string ext4("\x00\x00\x00\x06\x01\x00", 6);
  // Extended header of version 3: size 6 not counting its 4 size bytes.
  const std::string ext3("\x00\x00\x00\x06\x00\x00\x00\x00\x00\x00", 10);
  struct Case {
    std::string name, tag, want;
  };
  // Some literals are split after \x00 because a hex escape takes in every hex digit that follows:
  // "\x00Band" would read B and a as part of the number.
  const std::vector<Case> cases = {
      {"v2.4 with footer, extended header, UTF-8 title",
       Id3Tag(4, {{"TIT2", "\x03Заголовок"}}, 0x50, ext4), "Заголовок"},
      {"v2.3 UTF-16 with BOM and artist",
       Id3Tag(3, {{"TIT2", Utf16BOM(u"Song")}, {"TPE1", Utf16BOM(u"Band")}}), "Band - Song"},
      {"v2.3 extended header", Id3Tag(3, {{"TIT2", std::string("\x00T\x00", 3)}}, 0x40, ext3), "T"},
      {"artist only",
       Id3Tag(3, {{"TPE1", std::string("\x00"
                                       "Band",
                                       5)}}),
       ""},
      {"compressed v2.3 title skipped",
       Id3Tag(3,
              {{"TIT2", std::string("\x00Hidden", 7)},
               {"TPE1", std::string("\x00"
                                    "A",
                                    2)}},
              0, "", {0x80}),
       ""},
      {"later frame replaces",
       Id3Tag(3, {{"TIT2", std::string("\x00One", 4)}, {"TIT2", std::string("\x00Two", 4)}}),
       "Two"},
      {"Latin-1 title",
       Id3Tag(3, {{"TIT2", std::string("\x00"
                                       "Caf\xE9",
                                       5)}}),
       "Café"},
      {"UTF-16BE without BOM", Id3Tag(4, {{"TIT2", std::string("\x02\x00X\x00Y", 5)}}), "XY"},
      {"invalid UTF-8 gives nothing", Id3Tag(4, {{"TIT2", std::string("\x03\xFF\xFE", 3)}}), ""},
      {"unknown encoding", Id3Tag(4, {{"TIT2", std::string("\x07X", 2)}}), ""},
      {"v2.4 data length indicator",
       Id3Tag(4,
              {{"TIT2", std::string("\x00\x00\x00\x04\x03"
                                    "DLI",
                                    8)}},
              0, "", {0x01}),
       "DLI"},
      {"title cleaned", Id3Tag(3, {{"TIT2", std::string("\x00  a \x01 b ", 10)}}), "a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Id3Title(B(c.tag)), c.want) << c.name;

  // The size 0x0E is 14: a 6-byte frame header, 4 bytes of data (encoding byte and "Old") and 4 of
  // padding.
  std::string v22 = std::string("ID3\x02\x00\x00\x00\x00\x00\x0E", 10) + "TT2" +
                    std::string(
                        "\x00\x00\x04\x00"
                        "Old",
                        7) +
                    std::string(4, '\0');
  EXPECT_EQ(Id3Title(B(v22)), "Old");
  std::string whole = Id3Tag(3, {{"TIT2", std::string("\x00T", 2)}});
  // One byte short of the length that the header declares, so no frame is read at all.
  EXPECT_EQ(Id3Title(B(whole.substr(0, whole.size() - 1))), "") << "an incomplete tag";
}

// The frame size of 3 counts the bytes after the inserted zero is removed, so the title comes out
// right only if the whole body is restored before frames are parsed.
TEST(Id3Title, Unsynchronisation) {
  // A frame of 3 bytes (00 FF E9) written unsynchronised: FF 00 E9.
  std::string tag = std::string("ID3\x03\x00\x80\x00\x00\x00\x0E", 10) + "TIT2" +
                    std::string("\x00\x00\x00\x03\x00\x00\x00\xFF\x00\xE9", 10);
  EXPECT_EQ(Id3Title(B(tag)), "ÿé");
  EXPECT_EQ(Unsync(B(std::string("\xFF\x00\x00\xFF\x01", 5))), std::string("\xFF\x00\xFF\x01", 4));
}

TEST(Id3Len, Headers) {
  // The size bytes 02 01 carry 7 bits each: 2 * 128 + 1 = 257.
  EXPECT_EQ(Id3Len(B(std::string("ID3\x04\x00\x00\x00\x00\x02\x01", 10))), 10u + 257);
  // Header 10, body 1 and footer 10 make 21; the same flag bit in version 3 below adds nothing.
  EXPECT_EQ(Id3Len(B(std::string("ID3\x04\x00\x10\x00\x00\x00\x01", 10))), 21u);
  EXPECT_EQ(Id3Len(B(std::string("ID3\x03\x00\x10\x00\x00\x00\x01", 10))), 11u)
      << "no footer before v4";
  // The refusals in turn: version 5, a revision of FF, a size byte with its high bit set, and a
  // header of 9 bytes.
  EXPECT_FALSE(Id3Len(B(std::string("ID3\x05\x00\x00\x00\x00\x00\x01", 10))));
  EXPECT_FALSE(Id3Len(B(std::string("ID3\x04\xFF\x00\x00\x00\x00\x01", 10))));
  EXPECT_FALSE(Id3Len(B(std::string("ID3\x04\x00\x00\x80\x00\x00\x01", 10))));
  EXPECT_FALSE(Id3Len(B(std::string("ID3\x04\x00\x00\x00\x00", 9))));
}

}  // namespace
}  // namespace sonavel::streamio::ts
