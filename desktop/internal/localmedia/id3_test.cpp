/*
 * Builds ID3 tags byte by byte in memory, reads them back through `Read` and compares the texts,
 * genre and picture with what was put in. `Frame` wraps a body for one tag version, `Tag` joins
 * frames under a header with a matching size, and `V1` makes the 128-byte block for the end of a
 * file. Most cases pass through `ReadOf`, while the budget test keeps its own `Mem` to see how far
 * the reader went. `decodeLatin` and `resolveGenre` are also called directly, where tables of
 * inputs are clearer than whole tags.
 */
#include "localmedia/id3.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::localmedia {
namespace {

using ::sonavel::testing::ErrorIs;

// A file in memory that remembers the furthest byte asked for before the last
// 128.
class Mem final : public ReaderAt {
 public:
  explicit Mem(std::string d) : d_(std::move(d)) {}
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    // Reads that start in the last 128 bytes are left out, since looking for the ID3v1 block there
    // would hide how far the ID3v2 part reached. For a file of 128 bytes or less the limit is zero
    // or below, so nothing is recorded.
    if (off < static_cast<int64_t>(d_.size()) - 128) {  // not the ID3v1 block
      // Counts the bytes asked for, not those delivered, so a request running past the end of the
      // file still shows in full.
      furthest = std::max<int64_t>(furthest, off + static_cast<int64_t>(buf.size()));
    }
    if (off >= static_cast<int64_t>(d_.size())) return {0, base::io::EOFError()};
    size_t n = std::min(buf.size(), d_.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), d_.data() + off, n);
    // A short read hands over its bytes together with EOF; callers have to use the count even when
    // an error is set.
    return {n, n < buf.size() ? base::io::EOFError() : base::Error()};
  }
  int64_t Size() const { return static_cast<int64_t>(d_.size()); }
  // Mutable because `ReadAt` is const.
  mutable int64_t furthest = 0;

 private:
  std::string d_;
};

// Seven bits to a byte with the top bit clear: 300 is 2 * 128 + 44 and becomes 00 00 02 2C. Bits
// above the 28th are dropped.
std::string Syncsafe(uint32_t n) {
  return {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
}
// Plain big-endian in the given width: `BE(6, 4)` is 00 00 00 06. A value too wide loses its high
// bytes.
std::string BE(uint32_t n, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s.push_back(char((n >> (8 * i)) & 0xFF));
  return s;
}

// The versions differ in layout: 2.2 has a three-byte size and no flags, so `flags` is ignored
// there; 2.3 has a plain four-byte size; 2.4 a syncsafe one. Below 128 the last two look the same.
std::string Frame(int ver, const std::string& id, const std::string& body, uint16_t flags = 0) {
  if (ver == 2) return id + BE(static_cast<uint32_t>(body.size()), 3) + body;
  std::string size = ver == 3 ? BE(static_cast<uint32_t>(body.size()), 4)
                              : Syncsafe(static_cast<uint32_t>(body.size()));
  return id + size + BE(flags, 2) + body;
}
std::string Text(const std::string& s, char enc = 3) { return std::string(1, enc) + s; }

// The zero padding is counted in the declared size, as the tag's body includes it.
std::string Tag(int ver, const std::vector<std::string>& frames, uint8_t flags = 0,
                size_t padding = 16) {
  std::string body;
  for (const std::string& f : frames) body += f;
  body.append(padding, '\0');
  // The zero bytes are added as single chars, because a string literal would end at the first NUL.
  return std::string("ID3") + char(ver) + '\0' + char(flags) +
         Syncsafe(static_cast<uint32_t>(body.size())) + body;
}

// 3 + 3 * 30 + 34 + 1 = 128 bytes, which is what places the block correctly when it is appended
// last. `resize` pads short texts with NUL and cuts long ones at 30.
std::string V1(std::string title, std::string artist, std::string album, uint8_t genre) {
  auto field = [](std::string s) {
    s.resize(30, '\0');
    return s;
  };
  std::string out = "TAG" + field(title) + field(artist) + field(album);
  out.append(4 + 30, '\0');  // year, comment
  out.push_back(char(genre));
  return out;
}

// The length is given because the bytes contain NUL; without it the constant would stop after the
// signature.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
const std::string kJPEG("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

// Encoding byte 0 makes the description single-byte text, so one NUL ends it and the picture
// starts right after.
std::string APIC(int type, const std::string& declared, const std::string& data) {
  return std::string(1, '\0') + declared + '\0' + char(type) + "desc" + '\0' + data;
}

base::Result<Tags> ReadOf(const std::string& bytes, bool pictures = false) {
  Mem m(bytes);
  return Read(m, m.Size(), pictures);
}

TEST(Read, OnlyV1GivesItsTextsAndGenreName) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t,
                               ReadOf(std::string(500, 'x') + V1(" Song ", "Band", "LP", 17)));
  EXPECT_EQ(t.Title, "Song");
  EXPECT_EQ(t.Artist, "Band");
  EXPECT_EQ(t.Album, "LP");
  EXPECT_EQ(t.Genre, "Rock");
  EXPECT_FALSE(t.HasCover);
}

// The last input has the right magic but is too short for the ten-byte header, so it must not
// count as a tag.
TEST(Read, NoTagAtAll) {
  EXPECT_THAT(ReadOf(std::string(300, 'x')), ErrorIs(ErrNoTag));
  EXPECT_THAT(ReadOf(""), ErrorIs(ErrNoTag));
  EXPECT_THAT(ReadOf("ID3"), ErrorIs(ErrNoTag));
}

// The empty title frame leaves room for the ID3v1 value, while the artist already set by ID3v2
// stays.
TEST(Read, V1FillsWhatV2LeftEmpty) {
  std::string f = Tag(3, {Frame(3, "TIT2", Text("")), Frame(3, "TPE1", Text("V2 Band"))}) +
                  std::string(100, 'a') + V1("V1 Title", "V1 Band", "V1 Album", 200);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(f));
  EXPECT_EQ(t.Title, "V1 Title");
  EXPECT_EQ(t.Artist, "V2 Band");
  EXPECT_EQ(t.Album, "V1 Album");
  EXPECT_EQ(t.Genre, "");  // 200 is past the table
}

// An empty frame does not claim the field, and a later one does not replace a filled field. The
// genre frame also proves that the walk goes on after the repeats.
TEST(Read, FirstNonEmptyTextFrameWinsInEveryVersion) {
  for (int ver : {2, 3, 4}) {
    SCOPED_TRACE(ver);
    std::string id = ver == 2 ? "TT2" : "TIT2";
    std::string f = Tag(ver, {Frame(ver, id, Text("")), Frame(ver, id, Text("First")),
                              Frame(ver, id, Text("Second")),
                              Frame(ver, ver == 2 ? "TCO" : "TCON", Text("(17)Indie Rock"))});
    SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(f));
    EXPECT_EQ(t.Title, "First");
    EXPECT_EQ(t.Genre, "Indie Rock");
  }
}

// Picture type 3 outranks the others, whatever the order of the frames; types 5 and 6 tie, so the
// earlier one stays. Recognition looks at the data, so a wrong declared type does no harm, but
// unknown bytes mean no cover.
TEST(Read, PictureRanksAndRecognition) {
  struct Case {
    const char* name;
    std::vector<std::string> frames;
    bool has;
    std::string mime, bytes;
  };
  std::vector<Case> cases = {
      {"front cover replaces other",
       {Frame(3, "APIC", APIC(0, "image/png", kPNG)),
        Frame(3, "APIC", APIC(3, "image/jpeg", kJPEG))},
       true,
       "image/jpeg",
       kJPEG},
      {"other after front cover is not taken",
       {Frame(3, "APIC", APIC(3, "image/jpeg", kJPEG)),
        Frame(3, "APIC", APIC(0, "image/png", kPNG))},
       true,
       "image/jpeg",
       kJPEG},
      {"same rank: first wins",
       {Frame(3, "APIC", APIC(5, "", kPNG)), Frame(3, "APIC", APIC(6, "", kJPEG))},
       true,
       "image/png",
       kPNG},
      {"declared type is ignored",
       {Frame(3, "APIC", APIC(3, "image/jpeg", kPNG))},
       true,
       "image/png",
       kPNG},
      {"unknown image bytes",
       {Frame(3, "APIC", APIC(3, "image/jpeg", "nothing known"))},
       false,
       "",
       ""},
      {"no terminator after the description",
       {Frame(3, "APIC", std::string(1, '\0') + "image/png" + '\0' + char(3) + "desc")},
       false,
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(Tag(3, c.frames), true));
    EXPECT_EQ(t.HasCover, c.has);
    EXPECT_EQ(t.MIME, c.mime);
    EXPECT_EQ(t.Cover, c.bytes);
    // The same tag without pictures must report the same cover and type, with only the bytes left
    // out.
    SONAVEL_ASSERT_OK_AND_ASSIGN(Tags noPic, ReadOf(Tag(3, c.frames), false));
    EXPECT_EQ(noPic.HasCover, c.has);
    EXPECT_EQ(noPic.MIME, c.mime);
    EXPECT_EQ(noPic.Cover, "");
  }
}

// The 2.2 frame names its format in three fixed letters with no NUL after them, so the picture
// type byte follows directly.
TEST(Read, V22PictureFrame) {
  std::string pic = std::string(1, '\0') + "PNG" + char(3) + "d" + '\0' + kPNG;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(Tag(2, {Frame(2, "PIC", pic)}), true));
  EXPECT_EQ(t.MIME, "image/png");
  EXPECT_EQ(t.Cover, kPNG);
}

// Byte order marks win over the encoding byte: FF FE under encoding 2 still reads as
// little-endian. The pair case stores 3D D8 00 DE, which is D83D DE00 and so U+1F600.
TEST(Read, TextEncodings) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"UTF-16 without BOM is little-endian", std::string("\x01H\0i\0", 5), "Hi"},
      {"UTF-16BE with FF FE is little-endian", std::string("\x02\xFF\xFEH\0i\0", 7), "Hi"},
      {"UTF-16 with FE FF", std::string("\x01\xFE\xFF\0H\0i", 7), "Hi"},
      {"UTF-16 surrogate pair", std::string("\x01\x3D\xD8\x00\xDE", 5), "\U0001F600"},
      {"UTF-16 unpaired surrogate",
       std::string("\x01\x3D\xD8"
                   "A\0",
                   5),
       "\uFFFDA"},
      {"UTF-16 odd last byte dropped",
       std::string("\x01"
                   "A\0B",
                   4),
       "A"},
      {"only the first string", std::string("\x03One\0Two", 8), "One"},
      {"UTF-8 invalid run",
       std::string("\x03"
                   "a\xFF\xFE"
                   "b",
                   5),
       "a\uFFFDb"},
      {"UTF-8 under Latin-1 kept", std::string(1, '\0') + "Caf\xC3\xA9", "Caf\u00e9"},
      {"trimmed", std::string("\x03 \t\xEF\xBB\xBFSong\r\n\0", 12), "Song"},
      {"Cyrillic Latin-1 bytes", std::string(1, '\0') + "\xCF\xF0\xE8\xE2\xE5\xF2",
       "\u041f\u0440\u0438\u0432\u0435\u0442"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(Tag(4, {Frame(4, "TIT2", c.body)})));
    EXPECT_EQ(t.Title, c.want);
  }
}

// The guess needs at least two Cyrillic letters and none standing alone. C0 E1, then A8 B8 after
// the dash, are two runs of two, so the text passes; one 0x80 is enough to refuse otherwise
// similar text.
TEST(DecodeLatin, CyrillicGuess) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"\xCF\xF0\xE8\xE2\xE5\xF2", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"Caf\xE9", "Caf\u00e9"},  // the only high letter stands alone
      {"ab\xDC"
       "cd",
       "ab\u00dc"
       "cd"},                                                          // a lone letter again
      {"\xE4\xE0 \x80 \xE4\xE0", "\u00e4\u00e0 \u0080 \u00e4\u00e0"},  // 0x80 forces Latin-1
      {"\xC0\xE1 \x97 \xA8\xB8", "\u0410\u0431 \u2014 \u0401\u0451"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeLatin(c.in), c.want) << c.in;
}

TEST(Read, HeaderAndFrameRefusals) {
  std::string good = Frame(4, "TALB", Text("Kept"));
  // The third size byte is 0x80, which no syncsafe number can hold. The walk ends there, and the
  // album read before it stays.
  std::string badSize = "TIT2" + std::string("\x00\x00\x80\x05\x00\x00", 6) + Text("Lost");
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(Tag(4, {good, badSize})));
  EXPECT_EQ(t.Album, "Kept");
  EXPECT_EQ(t.Title, "");

  std::string v5 = Tag(4, {Frame(4, "TIT2", Text("x"))});
  // Byte 3 of the header is the major version; 5 is refused, and with no ID3v1 block nothing is
  // left to find.
  v5[3] = 5;
  EXPECT_THAT(ReadOf(v5), ErrorIs(ErrNoTag));
  std::string sizeHigh = Tag(4, {Frame(4, "TIT2", Text("x"))});
  // Bytes 6 to 9 hold the tag size, so this sets the forbidden top bit in its second byte.
  sizeHigh[7] = char(0x80);
  EXPECT_THAT(ReadOf(sizeHigh), ErrorIs(ErrNoTag));

  // A valid header alone is a tag, even when nothing can be read.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags empty, ReadOf(Tag(3, {}, 0, 0)));
  EXPECT_EQ(empty.Title, "");
}

TEST(Read, FrameFlagsAndUnsynchronisation) {
  // 2.4: grouping byte and data length indicator before the data.
  std::string grouped = Frame(4, "TIT2", std::string("\x07\0\0\0\x05", 5) + Text("Title"), 0x0041);
  // 2.4 unsynchronised frame: FF 00 becomes FF.
  std::string unsync = Frame(4, "TPE1",
                             std::string("\x00"
                                         "A\xFF\x00"
                                         "B",
                                         5),
                             0x0002);
  // 2.3 compressed frame is skipped.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, ReadOf(Tag(4, {grouped, unsync})));
  // The five bytes before the text, 07 and the four-byte length, must be stepped over, or 07 would
  // be taken as the text encoding.
  EXPECT_EQ(t.Title, "Title");
  // After the 00 is removed, 41 FF 42 is not valid UTF-8 and has one lone high letter, so it is
  // read as ISO-8859-1.
  EXPECT_EQ(t.Artist,
            "A\u00ff"
            "B");
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Tags c,
      ReadOf(Tag(3, {Frame(3, "TIT2", Text("zip"), 0x0080), Frame(3, "TALB", Text("ok"))})));
  // The compressed frame is stepped over by its size, and the walk reaches the album behind it.
  EXPECT_EQ(c.Title, "");
  EXPECT_EQ(c.Album, "ok");

  // 2.3 whole-tag unsynchronisation: the body is de-unsynchronised first.
  std::string frame = Frame(3, "TIT2", std::string("\x00\xFF", 2) + "X");
  // Puts 00 after each FF. The frame's size was computed before this, so it fits only once the
  // extra bytes are gone; walking the raw body would come out one byte short.
  std::string body;
  for (char ch : frame) {
    body.push_back(ch);
    if (static_cast<uint8_t>(ch) == 0xFF) body.push_back('\0');
  }
  body.append(8, '\0');
  std::string tag = std::string("ID3\x03\x00\x80", 6) + Syncsafe(uint32_t(body.size())) + body;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags u, ReadOf(tag));
  EXPECT_EQ(u.Title, "\u00ffX");
}

TEST(Read, ExtendedHeader) {
  std::string frames = Frame(3, "TIT2", Text("After"));
  // Ten bytes in all: the four size bytes and the six they count.
  std::string ext3 = BE(6, 4) + std::string(6, '\0');  // size excludes itself
  std::string b3 = ext3 + frames + std::string(8, '\0');
  std::string tag3 = std::string("ID3\x03\x00\x40", 6) + Syncsafe(uint32_t(b3.size())) + b3;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t3, ReadOf(tag3));
  EXPECT_EQ(t3.Title, "After");

  // Six bytes in all, the four size bytes included. Treating this like the 2.3 form would skip
  // four bytes of the first frame.
  std::string ext4 = Syncsafe(6) + std::string(2, '\0');  // size includes itself
  std::string f4 = Frame(4, "TIT2", Text("Four"));
  std::string b4 = ext4 + f4 + std::string(8, '\0');
  std::string tag4 = std::string("ID3\x04\x00\x40", 6) + Syncsafe(uint32_t(b4.size())) + b4;
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t4, ReadOf(tag4));
  EXPECT_EQ(t4.Title, "Four");

  // 2.2 with the bit set: an empty tag (compression), which still counts.
  std::string tag2 = Tag(2, {Frame(2, "TT2", Text("x"))}, 0x40);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t2, ReadOf(tag2));
  EXPECT_EQ(t2.Title, "");
}

TEST(Read, HugeDeclaredTagIsReadOnlyUpTo16MiB) {
  std::string f = Frame(4, "TIT2", Text("Big"));
  // The file has 17 MiB after the header, so the end of the data cannot be what stops the reader
  // before the budget.
  std::string body = f + std::string((17 << 20) - f.size(), '\0');
  std::string tag = std::string("ID3\x04\x00\x00", 6) + Syncsafe(100'000'000) + body;
  Mem m(tag);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Tags t, Read(m, m.Size(), false));
  EXPECT_EQ(t.Title, "Big");
  // The header's ten bytes come on top of the body budget.
  EXPECT_LE(m.furthest, 10 + (16 << 20)) << "reads past the 16 MiB budget";
}

// Four digits at most count as a number, so "12345" stays text while "200" is a number without a
// name. Of two references the first is used, and text after a reference beats it.
TEST(ResolveGenre, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (auto c : std::vector<Case>{{"17", "Rock"},
                                  {"(17)", "Rock"},
                                  {"(17)Indie Rock", "Indie Rock"},
                                  {"(17)(18)", "Rock"},
                                  {"(255)", ""},
                                  {"200", ""},
                                  {"12345", "12345"},
                                  {"(RX)", "Remix"},
                                  {"(CR)Live", "Live"},
                                  {"((Odd", "(Odd"},
                                  {"(abc)", ""},
                                  {"Jazz", "Jazz"},
                                  {"  147 ", "Synthpop"},
                                  {"(Open", "(Open"},
                                  {"", ""}}) {
    EXPECT_EQ(resolveGenre(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace sonavel::localmedia
