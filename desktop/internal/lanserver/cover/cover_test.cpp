/*
 * Puts music files assembled in memory, and real files written by outside tools, through Extract
 * and Has and checks the picture that comes back. Most tests are tables: a case holds its bytes
 * and the picture wanted, and Of runs both functions over the bytes before the result is compared.
 * The files are put together with the testmusic builders, so a case can break one field by
 * overwriting the bytes at a known offset. Two tests look at reading rather than results, and use
 * the counters of MemReader to tell which bytes a scan touched.
 */
#include "lanserver/cover/cover.h"

#include <fcntl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/files/files.h"
#include "lanserver/testmusic/build.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::cover {
namespace {

namespace build = testmusic::build;
using build::Apic;
using build::BE;
using build::Box;
using build::Frame;
using build::Id3;
using build::kGIF;
using build::kJPEG;
using build::kPNG;
using build::kWEBP;
using build::LE;
using ::sonavel::testing::ErrorIs;
using testmusic::MemReader;

// The picture a case expects. Left as {} it means that the scan must end in ErrNoPicture, which Of
// turns into two empty strings.
struct Want {
  std::string mime;
  std::string data;  // empty: no picture
};

// What Extract and Has say of `bytes`; they must agree.
Want Of(const std::string& bytes, std::string_view codec) {
  MemReader r(bytes);
  base::Result<Picture> p = Extract(r, r.Size(), codec);
  bool has = Has(r, r.Size(), codec);
  EXPECT_EQ(has, p.has_value()) << "Has and Extract disagree";
  if (!p) {
    EXPECT_THAT(p, ErrorIs(ErrNoPicture));
    return {};
  }
  // Size is the length declared by the container and Data is what was read, so a picture that was
  // cut short would show here.
  EXPECT_EQ(p->Size, static_cast<int64_t>(p->Data.size()));
  return {p->MIME, p->Data};
}

// Filler to stand behind a tag: 400 bytes of 0x55, with no ID3 header among them, so the case that
// uses it alone has no tag to find.
std::string Mp3Body() { return std::string(400, '\x55'); }

// A Vorbis identification header of the real length, 7 + 23 = 30 bytes, with its fields left zero:
// finding a cover does not depend on the stream's rate or channels.
std::string VorbisId() { return std::string("\x01vorbis", 7) + std::string(23, '\0'); }
// Builds a comment header: signature, vendor length, vendor, item count, then each item behind its
// own length, all numbers little-endian. The Vorbis signature is 7 bytes and the Opus one 8. Cases
// below overwrite fields by offset, so a change to this layout or to the word "vendor" moves them.
std::string Comments(const std::vector<std::string>& items, bool opus = false) {
  std::string p = opus ? "OpusTags" : std::string("\x03vorbis", 7);
  p += LE(6, 4) + "vendor" + LE(items.size(), 4);
  for (const std::string& c : items) p += LE(c.size(), 4) + c;
  return p;
}
// The block always claims the type "image/x", so a correct MIME in a result can only come from the
// picture's own bytes.
std::string PictureComment(const std::string& name, int type, const std::string& pic) {
  return name + "=" + base::Base64Encode(build::PictureBlock(type, "image/x", pic));
}

TEST(Scan, Id3Table) {
  struct Case {
    const char* name;
    std::string bytes;
    Want want;
  };
  // The literal is split because "\xFEA" would be read as one hex escape. With the two-byte
  // terminator the description is FF FE 41 00 00 00: the first pair of zeros starts at offset 3,
  // but the terminator starts at offset 4. A search that ignores the two-byte alignment would
  // start the picture one byte early.
  const std::string utf16Desc = std::string(
      "\xFF\xFE"
      "A\0",
      4);  // BOM, "A": ends in 00
  std::string v24unsync = kJPEG + "\xFF\x00\xFF\xE0 tail";
  std::string v24data = Apic(3, "image/jpeg", v24unsync);
  // The two flag bits 0x03 say that the frame is unsynchronised and that a length indicator
  // precedes its data. The indicator holds the size before unsynchronisation, hence v24data.size()
  // and not the size of the bytes that follow it.
  std::string v24frame =
      Frame(4, "APIC", build::Syncsafe(v24data.size()) + build::Unsynchronise(v24data), 0x03);
  // The length 5 keeps the zero byte inside the string. Unsynchronisation puts a zero after an FF
  // that is followed by 00 or by E0 and above, so FF 00 01 FF E5 is stored as FF 00 00 01 FF 00
  // E5, and the scan must give back the five bytes.
  std::string withPairs = kJPEG + std::string("\xFF\x00\x01\xFF\xE5", 5);
  // In v2.3 the scheme covers the whole tag body, frame headers included, so it is applied around
  // Frame. In v2.4 it is applied to the data of each frame, as in v24frame above.
  std::string unsyncBody = build::Unsynchronise(Frame(3, "APIC", Apic(3, "image/jpeg", withPairs)));
  // One byte above the longest MIME string accepted; okMime is exactly at the limit.
  std::string bigMime(257, 'm');
  std::string okMime(256, 'm');
  // The last argument of Frame is the frame's format flags, whose bits differ by version: in v2.3
  // 0x80 is compression and 0x20 a grouping byte, in v2.4 0x08 is compression and 0x04 encryption.
  // The last argument of Id3 is the tag's flags: 0x80 unsynchronised, 0x40 an extended header, or
  // compression in v2.2. A frame that cannot be used is passed over and the next one tried, but
  // padding, an unknown version or a size past the end gives no picture.
  const Case cases[] = {
      {"back then front", Id3(3, Frame(3, "TIT2", std::string("\0x", 2)) +
                                     Frame(3, "APIC", Apic(4, "image/png", kPNG)) +
                                     Frame(3, "APIC", Apic(3, "image/jpeg", kJPEG))) +
                              Mp3Body(),
       {"image/jpeg", kJPEG}},
      {"only the back", Id3(3, Frame(3, "APIC", Apic(4, "image/png", kPNG))) + Mp3Body(),
       {"image/png", kPNG}},
      {"gif front, jpeg back",
       Id3(3, Frame(3, "APIC", Apic(3, "image/gif", kGIF)) +
                  Frame(3, "APIC", Apic(4, "image/jpeg", kJPEG))),
       {"image/jpeg", kJPEG}},
      {"first usable until a front cover",
       Id3(3, Frame(3, "APIC", Apic(5, "", kWEBP)) + Frame(3, "APIC", Apic(6, "", kPNG))),
       {"image/webp", kWEBP}},
      {"type from the bytes, not the frame", Id3(4, Frame(4, "APIC", Apic(3, "image/png", kJPEG))),
       {"image/jpeg", kJPEG}},
      {"unsynchronised tag", Id3(3, unsyncBody, 0x80), {"image/jpeg", withPairs}},
      {"v2.4 length indicator and unsynchronised frame", Id3(4, v24frame), {"image/jpeg", v24unsync}},
      {"v2.4 tag flag unsynchronises frames",
       Id3(4, Frame(4, "APIC", build::Unsynchronise(Apic(3, "image/jpeg", withPairs))), 0x80),
       {"image/jpeg", withPairs}},
      {"v2.3 grouping byte", Id3(3, Frame(3, "APIC", std::string("G").append(Apic(3, "", kPNG)), 0x20)),
       {"image/png", kPNG}},
      {"v2.4 compressed then plain",
       Id3(4, Frame(4, "APIC", Apic(3, "", kJPEG), 0x08) + Frame(4, "APIC", Apic(4, "", kPNG))),
       {"image/png", kPNG}},
      {"v2.4 encrypted", Id3(4, Frame(4, "APIC", Apic(3, "", kJPEG), 0x04)), {}},
      {"v2.3 compressed", Id3(3, Frame(3, "APIC", Apic(3, "", kJPEG), 0x80)), {}},
      {"v2.2 PIC", Id3(2, Frame(2, "TT2", std::string("\0t", 2)) +
                              Frame(2, "PIC", build::Pic(3, "JPG", kJPEG))),
       {"image/jpeg", kJPEG}},
      {"v2.2 compressed tag", Id3(2, Frame(2, "PIC", build::Pic(3, "JPG", kJPEG)), 0x40), {}},
      {"utf-16 description ending in a zero byte",
       Id3(3, Frame(3, "APIC", Apic(3, "image/jpeg", kJPEG, 1, utf16Desc))), {"image/jpeg", kJPEG}},
      {"extended header v2.3",
       Id3(3, BE(6, 4) + std::string(6, '\0') + Frame(3, "APIC", Apic(3, "", kPNG)), 0x40),
       {"image/png", kPNG}},
      {"extended header v2.4",
       Id3(4, build::Syncsafe(6) + std::string(2, '\0') + Frame(4, "APIC", Apic(3, "", kPNG)), 0x40),
       {"image/png", kPNG}},
      {"mime of 256 bytes", Id3(3, Frame(3, "APIC", Apic(3, okMime, kJPEG))), {"image/jpeg", kJPEG}},
      {"mime of 257 bytes", Id3(3, Frame(3, "APIC", Apic(3, bigMime, kJPEG))), {}},
      {"bad encoding", Id3(3, Frame(3, "APIC", Apic(3, "", kJPEG, 4))), {}},
      {"no terminator", Id3(3, Frame(3, "APIC", std::string(1, '\0') + "image/jpeg")), {}},
      {"padding ends the frames",
       Id3(3, std::string(10, '\0') + Frame(3, "APIC", Apic(3, "", kJPEG))), {}},
      {"frame past the tag", Id3(3, Frame(3, "APIC", Apic(3, "", kJPEG))).substr(0, 30), {}},
      {"tag larger than the file", [] {
         std::string t = Id3(3, Frame(3, "APIC", Apic(3, "", kJPEG)));
         // Bytes 6 to 9 of the tag header hold its size. The frame itself stays whole, yet a tag
         // that claims 1 MiB in a file this small is refused.
         t.replace(6, 4, build::Syncsafe(1 << 20));
         return t;
       }(),
       {}},
      {"version 5", [] {
         std::string t = Id3(3, Frame(3, "APIC", Apic(3, "", kJPEG)));
         // Byte 3 of the tag header is the major version, right after "ID3".
         t[3] = 5;
         return t;
       }(),
       {}},
      {"no tag", Mp3Body(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Want got = Of(c.bytes, "mp3");
    EXPECT_EQ(got.mime, c.want.mime);
    EXPECT_EQ(got.data, c.want.data);
    EXPECT_EQ(Of(c.bytes, "aac").data, c.want.data);  // AAC files carry ID3 the same way
  }
}

TEST(Scan, PicturesOverOneMebibyteAreNeverOffered) {
  // 1,048,577 bytes, one over the limit; max below is exactly 1,048,576. Both begin with kJPEG, so
  // the type is recognised and the size alone decides.
  const std::string big = kJPEG + std::string((1 << 20) + 1 - kJPEG.size(), 'j');
  const std::string max = kJPEG + std::string((1 << 20) - kJPEG.size(), 'j');
  EXPECT_EQ(Of(Id3(3, Frame(3, "APIC", Apic(3, "", big))), "mp3").data, "");
  EXPECT_EQ(Of(Id3(3, Frame(3, "APIC", Apic(3, "", max))), "mp3").data, max);
  auto flac = [](const std::string& pic) {
    return "fLaC" + build::FlacBlock(0, build::StreamInfo(44100, 2), false) +
           build::FlacBlock(6, build::PictureBlock(3, "image/jpeg", pic), true);
  };
  EXPECT_EQ(Of(flac(big), "flac").data, "");
  EXPECT_EQ(Of(flac(max), "flac").data, max);
  auto m4a = [](const std::string& pic) {
    return Box("ftyp", "M4A ") +
           Box("moov",
               Box("udta",
                   Box("meta", BE(0, 4) + Box("ilst", Box("covr", Box("data", BE(13, 4) + BE(0, 4) +
                                                                                  pic))))));
  };
  EXPECT_EQ(Of(m4a(big), "mp4-aac").data, "");
  EXPECT_EQ(Of(m4a(max), "mp4-aac").data, max);
  // In base64 this picture takes about 1.4 million characters. That is within the 2 MiB allowed
  // for a comment header, so it is the limit on the picture that refuses it.
  std::string ogg =
      build::Ogg({VorbisId(), Comments({PictureComment("METADATA_BLOCK_PICTURE", 3, big)})});
  EXPECT_EQ(Of(ogg, "vorbis").data, "");
  // The tag is a little over 1 MiB, well below the 3 MiB at which an unsynchronised tag is given
  // up, so here too the picture's own limit decides.
  std::string unsync = Id3(3, build::Unsynchronise(Frame(3, "APIC", Apic(3, "", big))), 0x80);
  EXPECT_EQ(Of(unsync, "mp3").data, "");
}

TEST(Scan, UnsynchronisedTagOverThreeMebibytesGivesNothing) {
  std::string pic = kJPEG + std::string(100, 'p');
  std::string frames = Frame(3, "APIC", Apic(3, "image/jpeg", pic));
  // The same frames behind the same flag, with little padding. This must give the picture, so that
  // the empty result for the large tag can be put down to its size.
  std::string small = Id3(3, build::Unsynchronise(frames) + std::string(100, '\0'), 0x80);
  EXPECT_EQ(Of(small, "mp3").data, pic);
  // The padding brings the body to at least 3 MiB + 1 byte. It is reckoned from the frames before
  // unsynchronisation, and the zeros added there can only take the body further over the limit.
  std::string large =
      Id3(3, build::Unsynchronise(frames) + std::string((3 << 20) + 1 - frames.size(), '\0'), 0x80);
  EXPECT_EQ(Of(large, "mp3").data, "");
}

TEST(Scan, FlacTable) {
  const std::string info = build::FlacBlock(0, build::StreamInfo(44100, 2), false);
  // The type declared in the block is the same for each picture, so the expected MIME must come
  // from the bytes. Passing last as true ends the list of blocks, and a picture placed after such
  // a block is not looked for.
  auto pic = [](int type, const std::string& p, bool last) {
    return build::FlacBlock(6, build::PictureBlock(type, "image/whatever", p, "desc"), last);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string codec;
    Want want;
  };
  // A leading ID3 tag is skipped by its size. The flag 0x10 adds a 10-byte footer which that size
  // leaves out, so "fLaC" then starts at 10 + 50 + 10 = 70. The cut at byte 60 falls 14 bytes into
  // the body of the PICTURE block: 4 for "fLaC", 38 for STREAMINFO, 4 for the block header.
  const Case cases[] = {
      {"front", "fLaC" + info + pic(3, kPNG, true), "flac", {"image/png", kPNG}},
      {"behind an id3 tag",
       Id3(4, std::string(50, '\0')) + "fLaC" + info + pic(3, kPNG, true),
       "flac",
       {"image/png", kPNG}},
      {"behind a v2.4 tag with a footer",
       Id3(4, std::string(50, '\0'), 0x10) + std::string(10, 'f') + "fLaC" + info +
           pic(3, kPNG, true),
       "flac",
       {"image/png", kPNG}},
      {"other then front",
       "fLaC" + info + pic(0, kWEBP, false) + pic(3, kJPEG, true),
       "flac",
       {"image/jpeg", kJPEG}},
      {"other only", "fLaC" + info + pic(8, kWEBP, true), "flac", {"image/webp", kWEBP}},
      {"after the last block",
       "fLaC" + build::FlacBlock(0, build::StreamInfo(44100, 2), true) + pic(3, kPNG, true),
       "flac",
       {}},
      {"gif", "fLaC" + info + pic(3, kGIF, true), "flac", {}},
      {"block past the end", ("fLaC" + info + pic(3, kPNG, true)).substr(0, 60), "flac", {}},
      {"flac in ogg",
       build::Ogg({std::string("\x7F"
                               "FLAC",
                               5) +
                   "\x01\x00\x00\x01"
                   "fLaC" +
                   info + pic(3, kPNG, true)}),
       "flac",
       {}},
      {"picture length past the block",
       [&] {
         std::string body = build::PictureBlock(3, "", kPNG);
         // With an empty MIME string and description the picture's length sits at 4 + 4 + 4 + 16 =
         // 28: type, two string lengths, then four numbers on the image. It now claims one byte
         // more than the block holds.
         body.replace(28, 4, BE(kPNG.size() + 1, 4));
         return "fLaC" + info + build::FlacBlock(6, body, true);
       }(),
       "flac",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Want got = Of(c.bytes, c.codec);
    EXPECT_EQ(got.mime, c.want.mime);
    EXPECT_EQ(got.data, c.want.data);
  }
}

TEST(Scan, OggTable) {
  const std::string front = PictureComment("METADATA_BLOCK_PICTURE", 3, kJPEG);
  // Lower case on purpose: the names of Vorbis comments are matched without regard to case.
  const std::string back = PictureComment("metadata_block_picture", 4, kPNG);
  // As base64 this is over 400,000 characters, while an Ogg page holds at most 65,025 bytes, so
  // the comment packet has to be gathered from several pages.
  std::string big = kJPEG + std::string(300000, 'q');
  struct Case {
    const char* name;
    std::string bytes;
    std::string codec;
    Want want;
  };
  // A comment whose base64 is bad is skipped and the next one is tried. An OpusTags packet is also
  // accepted under the codec name "vorbis".
  const Case cases[] = {
      {"vorbis front",
       build::Ogg({VorbisId(), Comments({"ARTIST=x", front})}),
       "vorbis",
       {"image/jpeg", kJPEG}},
      {"opus, name in lower case",
       build::Ogg({"OpusHead" + std::string(11, '\0'), Comments({back}, true)}),
       "opus",
       {"image/png", kPNG}},
      {"bad base64 is skipped",
       build::Ogg({VorbisId(), Comments({"Metadata_Block_Picture=!!!!", back})}),
       "vorbis",
       {"image/png", kPNG}},
      {"back then front",
       build::Ogg({VorbisId(), Comments({back, front})}),
       "vorbis",
       {"image/jpeg", kJPEG}},
      {"across many pages",
       build::Ogg({VorbisId(), Comments({"A=b", PictureComment("METADATA_BLOCK_PICTURE", 3, big)}),
                   std::string(500, 's')},
                  4000),
       "vorbis",
       {"image/jpeg", big}},
      {"vorbis comments in an opus file",
       build::Ogg({VorbisId(), Comments({front}, true)}),
       "vorbis",
       {"image/jpeg", kJPEG}},
      {"no comment packet", build::Ogg({VorbisId()}), "vorbis", {}},
      {"count beyond the comments",
       [&] {
         std::string c = Comments({front});
         // The item count follows the signature (7), the vendor length (4) and "vendor" (6), so it
         // is at offset 17. It promises 1,000 items where there is one; the picture found before
         // the items run out must still be given.
         c.replace(7 + 4 + 6, 4, LE(1000, 4));
         return build::Ogg({VorbisId(), c});
       }(),
       "vorbis",
       {"image/jpeg", kJPEG}},
      {"vendor past the packet",
       [&] {
         std::string c = Comments({front});
         // Offset 7 is the vendor length. A vendor of 1 MiB ends far beyond the packet, so no item
         // can be located and, unlike the case above, nothing has been found yet.
         c.replace(7, 4, LE(1 << 20, 4));
         return build::Ogg({VorbisId(), c});
       }(),
       "vorbis",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Want got = Of(c.bytes, c.codec);
    EXPECT_EQ(got.mime, c.want.mime);
    EXPECT_EQ(got.data.size(), c.want.data.size());
    // Compared inside EXPECT_TRUE so that a failure does not print hundreds of kilobytes; the line
    // before already reports both sizes.
    EXPECT_TRUE(got.data == c.want.data);
  }
}

TEST(Scan, Mp4Table) {
  // The same type number, 13, stands before JPEG, PNG, GIF, WebP and text alike, so a reader that
  // trusted it would name the wrong type. Four more bytes follow it before the picture starts.
  auto data = [](const std::string& pic) { return Box("data", BE(13, 4) + BE(0, 4) + pic); };
  // Meta has four bytes of version and flags before its child boxes; a reader that missed them
  // would take those zeros for the size of the first child.
  auto meta = [](const std::string& items) {
    return Box("meta", BE(0, 4) + Box("hdlr", std::string(25, '\0')) + Box("ilst", items));
  };
  const std::string ftyp = Box("ftyp", "M4A " + BE(0, 4));
  struct Case {
    const char* name;
    std::string bytes;
    Want want;
  };
  // The scan must find meta both inside udta and directly in moov, and moov both before and after
  // mdat. A covr item may hold several data boxes, and the first with a known picture type wins:
  // GIF, PNG, JPEG gives the PNG. The broken box claims 400 bytes but has just its 8-byte header.
  const Case cases[] = {
      {"udta meta",
       ftyp + Box("moov", Box("udta", meta(Box("covr", data(kJPEG))))),
       {"image/jpeg", kJPEG}},
      {"meta in moov",
       ftyp + Box("moov", Box("mvhd", std::string(100, '\0')) + meta(Box("covr", data(kPNG)))),
       {"image/png", kPNG}},
      {"first known type",
       ftyp + Box("moov", Box("udta", meta(Box("covr", data(kGIF) + data(kPNG) + data(kJPEG))))),
       {"image/png", kPNG}},
      {"other items first",
       ftyp +
           Box("moov", Box("udta", meta(Box("\xA9nam", data("text")) + Box("covr", data(kWEBP))))),
       {"image/webp", kWEBP}},
      {"moov after mdat",
       ftyp + Box("mdat", std::string(3000, 'a')) +
           Box("moov", Box("udta", meta(Box("covr", data(kJPEG))))),
       {"image/jpeg", kJPEG}},
      {"empty data box",
       ftyp + Box("moov", Box("udta", meta(Box("covr", Box("data", BE(13, 4) + BE(0, 4)))))),
       {}},
      {"no covr", ftyp + Box("moov", Box("udta", meta(Box("\xA9nam", data("t"))))), {}},
      {"broken box", ftyp + Box("moov", BE(400, 4) + "udta"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* codec : {"mp4-aac", "alac"}) {
      Want got = Of(c.bytes, codec);
      EXPECT_EQ(got.mime, c.want.mime);
      EXPECT_EQ(got.data, c.want.data);
    }
  }
}

TEST(Scan, OtherCodecsReadNothing) {
  // The file has a good picture in an ID3 tag, so finding none shows that the codec name alone
  // decided. "MP3" is in the list because codec names are matched with case.
  const std::string tagged = Id3(3, Frame(3, "APIC", Apic(3, "", kJPEG))) + Mp3Body();
  for (const char* codec : {"wav", "aiff", "unknown", "", "MP3", "wavpack"}) {
    MemReader r(tagged);
    // Checked together with BytesRead below: for these names the answer must come without a single
    // read.
    EXPECT_THAT(Extract(r, r.Size(), codec), ErrorIs(ErrNoPicture)) << codec;
    EXPECT_FALSE(Has(r, r.Size(), codec));
    EXPECT_EQ(r.BytesRead(), 0) << codec;
  }
}

TEST(Scan, HasReadsOnlyTheHeadOfAPicture) {
  // A 500 KB front cover: Has reads 8,204 bytes of its frame, Extract all.
  const std::string pic = kJPEG + std::string(500000, 'c');
  const std::string frame = Frame(3, "APIC", Apic(3, "image/jpeg", pic));
  const std::string file = Id3(3, frame) + Mp3Body();
  // The frame's data starts after the tag header and the frame header, 10 bytes each. Since
  // frame.size() counts the frame header, 10 is taken off again for the end.
  const int64_t dataStart = 10 + 10, dataEnd = dataStart + static_cast<int64_t>(frame.size()) - 10;
  MemReader r(file);
  EXPECT_TRUE(Has(r, r.Size(), "mp3"));
  EXPECT_EQ(r.BytesReadIn(dataStart, dataEnd), 8204);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Picture p, scan(r, r.Size(), "mp3", false));
  // The full length is known although just the head was read, because it follows from the sizes
  // the frame declares.
  EXPECT_EQ(p.Size, static_cast<int64_t>(pic.size()));
  EXPECT_EQ(p.Data, "");
  EXPECT_EQ(p.MIME, "image/jpeg");
  r.Reset();
  SONAVEL_ASSERT_OK_AND_ASSIGN(Picture all, Extract(r, r.Size(), "mp3"));
  EXPECT_EQ(all.Data, pic);

  // A 10 MB picture frame is passed over, unread, by both.
  const std::string huge =
      Frame(3, "APIC", Apic(3, "image/jpeg", kJPEG + std::string(10 << 20, 'h')));
  const std::string two = Id3(3, huge + Frame(3, "APIC", Apic(4, "image/png", kPNG))) + Mp3Body();
  MemReader h(two);
  // The range covers the frame's data without its 10-byte header. The header has to be read, as
  // its size leads to the next frame.
  const int64_t hugeStart = 20, hugeEnd = 10 + static_cast<int64_t>(huge.size());
  EXPECT_TRUE(Has(h, h.Size(), "mp3"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Picture small, Extract(h, h.Size(), "mp3"));
  EXPECT_EQ(small.Data, kPNG);
  EXPECT_FALSE(h.Touched(hugeStart, hugeEnd));
  // One reader served both calls, so the limit covers Has and Extract together.
  EXPECT_LT(h.BytesRead(), 1000);

  // FLAC: Has reads at most 8,256 bytes of a PICTURE block.
  const std::string block = build::PictureBlock(3, "image/jpeg", pic);
  // No STREAMINFO comes first here; the scan does not ask for it, and leaving it out keeps the sum
  // below short.
  const std::string flac = "fLaC" + build::FlacBlock(6, block, true);
  MemReader f(flac);
  EXPECT_TRUE(Has(f, f.Size(), "flac"));
  // "fLaC", the block header and the head of the block: the read must stop at byte 8,264 of a file
  // of over 500,000.
  EXPECT_EQ(f.Furthest(), 4 + 4 + 8256);
}

// Pictures written by ffmpeg, mutagen and metaflac into real files.
TEST(Scan, RealFiles) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("metaflac");
  SONAVEL_SKIP_UNLESS_PROGRAM(testmusic::kPython);
  testing::TempDir dir;
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::vector<testmusic::Track> lib,
                               testmusic::MakeLibrary(dir / "music", dir / "outside"));
  int pictures = 0;
  for (const testmusic::Track& t : lib) {
    SCOPED_TRACE(t.rel);
    std::filesystem::path p = dir / "music" / t.rel;
    base::files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    base::io::FileReaderAt r(fd.Get());
    auto size = static_cast<int64_t>(std::filesystem::file_size(p));
    base::Result<Picture> got = Extract(r, size, t.codec);
    // Has is asked for tracks without a picture too, before the branch below leaves the loop.
    EXPECT_EQ(Has(r, size, t.codec), got.has_value());
    if (t.picture.empty()) {
      EXPECT_THAT(got, ErrorIs(ErrNoPicture));
      continue;
    }
    ++pictures;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->MIME, t.mime);
    EXPECT_TRUE(got->Data == t.picture) << got->Data.size() << " bytes";
  }
  // Guards against a library that has lost its pictures, with which the loop above would pass
  // without comparing one.
  EXPECT_GE(pictures, 7);
}

}  // namespace
}  // namespace sonavel::lanserver::cover
