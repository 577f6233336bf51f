/*
 * Builds Ogg streams and Vorbis header packets in memory and checks how the page reader, the
 * header checks, the live gate and the title functions accept or refuse them. Ident, Comment and
 * SetupPacket make packets whose arguments can break one field at a time; Stream puts them on
 * pages, and FirstPage and ReadGate run the bytes through OggReader and OggGate. Many failures are
 * compared by their full text, so rewording an error message breaks tests here. Limits are tried
 * from both sides where that is cheap, such as 64 and 65 damaged pages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "decode/ogg.h"
#include "decode/ogg_test_util.h"
#include "decode/test_decoder.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using oggtest::Page;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// The packet is 7 + 4 + 1 + 4 + 12 + 1 + 1 = 30 bytes long. `blocks` holds two exponents: 0xB8
// means a short block of 2^8 = 256 and a long one of 2^11 = 2048.
std::string Ident(int channels = 2, uint32_t rate = 44100, uint8_t blocks = 0xB8,
                  char framing = 1) {
  std::string p = "\x01vorbis" + oggtest::Put32(0) + char(channels) + oggtest::Put32(rate) +
                  oggtest::Put32(0) + oggtest::Put32(128000) + oggtest::Put32(0);
  p += char(blocks);
  p += framing;
  return p;
}
// `announced` replaces the true number of comments in the count field, to make a packet that
// promises more than it holds; a negative value writes the true number.
std::string Comment(std::vector<std::string> comments, int announced = -1) {
  std::string p = "\x03vorbis" + oggtest::Put32(6) + "vendor";
  p += oggtest::Put32(announced < 0 ? static_cast<uint32_t>(comments.size())
                                    : static_cast<uint32_t>(announced));
  for (const std::string& c : comments) p += oggtest::Put32(static_cast<uint32_t>(c.size())) + c;
  return p + "\x01";
}

// A setup header with one codebook of `entries` × `dims`: all code lengths
// `len` (a complete code when entries == 2^len), and the given lookup type.
std::string SetupPacket(uint32_t entries, uint32_t dims, int len, int lookup,
                        bool sparseOne = false) {
  oggtest::BitWriter w;
  w.Put(0, 8);  // one codebook
  w.Put(0x564342, 24);
  w.Put(dims, 16);
  w.Put(entries, 24);
  w.Put(0, 1);  // not ordered
  w.Put(sparseOne ? 1 : 0, 1);
  for (uint32_t i = 0; i < entries; ++i) {
    if (sparseOne) {
      // In a sparse codebook each entry has a flag bit, and unused entries carry no length.
      w.Put(i == 0 ? 1 : 0, 1);
      if (i != 0) continue;
    }
    // Lengths are stored less one in five bits, so `len` must be 1 to 32.
    w.Put(static_cast<uint64_t>(len - 1), 5);
  }
  w.Put(static_cast<uint64_t>(lookup), 4);
  if (lookup == 1 || lookup == 2) {
    w.Put(0, 32);
    w.Put(0, 32);
    w.Put(0, 4);  // 1-bit values
    w.Put(0, 1);
    // For 256 entries and 2 dimensions q is 16, since 16 * 16 = 256 and 17 * 17 = 289. The inner
    // loop stops once the power passes `entries`, which keeps the product small.
    uint64_t q = 0;  // the largest q with q^dims <= entries
    for (uint64_t v = 1;; ++v) {
      uint64_t pw = 1;
      for (uint32_t d = 0; d < dims && pw <= entries; ++d) pw *= v;
      if (pw > entries) break;
      q = v;
    }
    // Lookup type 2 stores one value per entry and dimension, while type 1 stores just the q
    // values that the entries share.
    uint64_t values = lookup == 2 ? uint64_t(entries) * dims : q;
    for (uint64_t i = 0; i < values; ++i) w.Put(0, 1);
  }
  // The packet ends after its codebook, so the passing cases also expect CheckVorbisSetup to
  // accept a setup header that goes no further.
  return "\x05vorbis" + w.Bytes();
}

// Flag 0x02 marks the first page, which the gate needs to see before it treats joined streams as
// chained links.
std::string Stream(const std::vector<std::string>& packets, uint32_t serial = 7) {
  return oggtest::Write(oggtest::Paginate(serial, 0, packets, 0x02, 0));
}

// The reader dies with this function, so `lacing` and `payload` of the result must not be used;
// the plain fields such as `granule` and `seq` are fine. `pages`, if given, receives the number of
// good pages in the input.
base::Result<OggPage> FirstPage(const std::string& bytes, int* pages = nullptr) {
  testdecoder::Memory m(bytes);
  BufReader br(&m, 16384);
  OggReader r(&br);
  base::Result<OggPage> first = r.Next();
  if (pages) {
    *pages = first ? 1 : 0;
    while (r.Next()) ++*pages;
  }
  return first;
}

TEST(OggReader, ResyncAndChecksums) {
  std::string two = Stream({"first", "second"});
  std::vector<Page> pages = oggtest::Paginate(7, 0, {"a", "b", "c"}, 0x02, 0);
  ASSERT_EQ(pages.size(), 1u);
  std::string p1 = oggtest::Write(Page{0x02, 5, 7, 0, {3}, "one"});
  std::string p2 = oggtest::Write(Page{0, 9, 7, 1, {3}, "two"});

  // Junk in front is skipped.
  auto first = FirstPage("xyz" + p1);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->granule, 5);
  EXPECT_EQ(first->serial, 7u);
  // A page with one flipped body byte is dropped; the next is returned.
  std::string bad = p1;
  // The stored checksum was made for the unchanged body, so one flipped bit is enough to make the
  // page fail.
  bad[bad.size() - 1] ^= 0x20;
  first = FirstPage(bad + p2);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->seq, 1u);
  // "OggS" inside a damaged page's body is not a page.
  std::string inner = oggtest::Write(Page{0, 1, 7, 0, {30}, "......OggS....................."});
  // The header takes 27 + 1 bytes, so index 30 is the third body byte. The damage leaves the
  // embedded "OggS" whole, which is what the reader must not fall for.
  inner[30] ^= 1;
  int n = 0;
  ASSERT_THAT(FirstPage(inner + p2, &n), IsOk());
  EXPECT_EQ(n, 1);
  // 2 MiB of junk before the first page.
  EXPECT_THAT(FirstPage(std::string(2 << 20, 'x') + p1), ErrorIs(ErrNoOggPage));
  // The text holds "decode:" twice because the resync error is joined behind the general one for
  // corrupt data.
  EXPECT_THAT(
      FirstPage(std::string(2 << 20, 'x') + p1),
      ErrorHasText("decode: corrupt Ogg data: decode: no Ogg page within the resync limit"));
  // More than 64 damaged pages in a row.
  std::string many;
  // Each bad page is 27 + 1 + 3 = 31 bytes, so 65 of them skip only 2015 bytes: the count limit
  // fails here, not the 1 MiB limit.
  for (int i = 0; i < 65; ++i) many += bad;
  EXPECT_THAT(FirstPage(many + p2), ErrorIs(ErrCorrupt));
  std::string sixtyfour;
  for (int i = 0; i < 64; ++i) sixtyfour += bad;
  EXPECT_THAT(FirstPage(sixtyfour + p2), IsOk());
  // A truncated last page is the end, not an error.
  EXPECT_TRUE(base::io::IsEOF(FirstPage(p1.substr(0, p1.size() - 2)).error()));
}

TEST(VorbisHeaders, Identification) {
  struct Case {
    std::string packet;
    std::string want;  // "" for ok
  } cases[] = {
      {Ident(), ""},
      {Ident().substr(0, 29), "short identification header"},
      {"\x02vorbis" + Ident().substr(7), "packet is not header type 1"},
      {Ident(0), "no channels"},
      {Ident(2, 7999), "sample rate 7999"},
      {Ident(2, 384001), "sample rate 384001"},
      {Ident(2, 44100, 0xB5), "block sizes"},
      {Ident(2, 44100, 0xE8), "block sizes"},
      {Ident(2, 44100, 0x89), "block sizes"},
      {Ident(2, 44100, 0xB8, 0), "framing bit"},
  };
  // The three block size cases fail for different reasons: 0xB5 has a short block of 32, under the
  // Vorbis minimum of 64; 0xE8 has a long block of 16384, over the maximum of 8192; 0x89 has a
  // short block of 512 that exceeds the long one of 256.
  for (const Case& c : cases) {
    base::Error e = CheckVorbisIdent(AsBytes(c.packet));
    if (c.want.empty()) {
      EXPECT_THAT(e, IsOk());
      continue;
    }
    EXPECT_THAT(e, ErrorIs(ErrBadVorbisHeader)) << c.want;
    EXPECT_THAT(e, ErrorHasText("decode: corrupt Vorbis data: bad Vorbis header: " + c.want));
  }
}

TEST(VorbisHeaders, CommentWalk) {
  // Feeds the packet in pieces of `step` bytes. Steps 1 and 3 split the prefix and the length
  // fields between calls, while 1000 passes each of these packets whole; the verdict must be the
  // same.
  auto walk = [](const std::string& packet, size_t step) {
    CommentWalk w;
    for (size_t i = 0; i < packet.size(); i += step) {
      w.Feed(AsBytes(packet).subspan(i, std::min(step, packet.size() - i)));
    }
    return w.Done();
  };
  for (size_t step : {size_t(1), size_t(3), size_t(1000)}) {
    EXPECT_THAT(walk(Comment({"TITLE=a", "ARTIST=b"}), step), IsOk());
    EXPECT_THAT(walk(Comment({}), step), IsOk());
    // Three comments are announced and two are present. Only the final framing byte is left, too
    // little for a third length field, so the walk cannot finish.
    EXPECT_THAT(walk(Comment({"A=1", "B=2"}, 3), step),
                ErrorHasText(HasSubstr("comment header longer than its packet")));
    EXPECT_THAT(walk("\x01vorbis" + Comment({}).substr(7), step),
                ErrorHasText(HasSubstr("packet is not header type 3")));
  }
}

TEST(VorbisHeaders, SetupCodebooks) {
  // 256 codes of 8 bits fill the code space exactly: 256 / 2^8 = 1. In the failing cases below, 7
  // bits give 2, which is overfull, and 9 bits give 1/2, which is incomplete.
  EXPECT_THAT(CheckVorbisSetup(AsBytes(SetupPacket(256, 2, 8, 0))), IsOk());
  EXPECT_THAT(CheckVorbisSetup(AsBytes(SetupPacket(256, 2, 8, 1))), IsOk());
  // A sparse codebook with a single used entry passes the prefix-code test.
  EXPECT_THAT(CheckVorbisSetup(AsBytes(SetupPacket(16, 1, 1, 0, true))), IsOk());
  // The cut packets stop in different fields. The code lengths of the 256-entry book end about 176
  // bytes into the packet, so 100 bytes cut into them, while 200 bytes end among the values that
  // follow.
  struct Case {
    std::string packet, want;
  } cases[] = {
      {SetupPacket(65536, 16, 16, 2), "codebooks over the memory budget"},
      {SetupPacket(256, 2, 7, 0), "incomplete or overfull code (codebook 0)"},
      {SetupPacket(256, 2, 9, 0), "incomplete or overfull code (codebook 0)"},
      {SetupPacket(256, 17, 8, 0), "codebook of 256 entries, 17 dimensions (codebook 0)"},
      {SetupPacket(256, 2, 8, 3), "codebook lookup type (codebook 0)"},
      {SetupPacket(256, 2, 8, 2).substr(0, 100), "code lengths past the end (codebook 0)"},
      {SetupPacket(256, 2, 8, 2).substr(0, 200), "codebook values past the end (codebook 0)"},
      {"\x05vorbis\x00\x43\x42\x57", "codebook sync (codebook 0)"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(CheckVorbisSetup(AsBytes(c.packet)),
                ErrorHasText("decode: corrupt Vorbis data: bad Vorbis header: " + c.want));
  }
}

// Reads the gate to its end; the error that stopped it (ErrEOF at the end).
base::Error ReadGate(const std::string& bytes, std::string* out = nullptr) {
  OggGate g(std::make_shared<testdecoder::Memory>(bytes));
  std::vector<std::byte> buf(1000);
  for (;;) {
    base::io::ReadResult r = g.Read(buf);
    // Appended before the error is looked at, so bytes that arrive together with an error are
    // counted too.
    if (out) out->append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) return r.err;
  }
}

TEST(OggGate, PassesCheckedPagesOnly) {
  std::string ok = Stream({Ident(), Comment({"TITLE=x"}), SetupPacket(256, 2, 8, 0), "audio"});
  std::string out;
  EXPECT_TRUE(base::io::IsEOF(ReadGate(ok, &out)));
  EXPECT_EQ(out, ok);  // byte for byte

  // A comment packet of 5 MiB passes; an identification packet of 2 MiB does not.
  std::string bigComment =
      Stream({Ident(), Comment({std::string(5 << 20, 'c')}), SetupPacket(256, 2, 8, 0)});
  // 5 MiB is over the 1 MiB limit for ordinary packets but under the 8 MiB allowed for the comment
  // packet.
  EXPECT_TRUE(base::io::IsEOF(ReadGate(bigComment)));
  std::string bigIdent = Stream({Ident() + std::string(2 << 20, 'i')});
  // The packet starts with a valid header, yet the gate stops while it is still open: the length
  // is checked per segment, before the header check sees the whole packet.
  EXPECT_THAT(ReadGate(bigIdent),
              ErrorHasText("decode: corrupt Ogg data: packet longer than 1048576 bytes"));
  // The first page continues a packet.
  std::vector<Page> pages = oggtest::Paginate(7, 0, {Ident()}, 0x01, 0);
  EXPECT_THAT(ReadGate(oggtest::Write(pages)),
              ErrorHasText("decode: corrupt Ogg data: the first page continues a packet"));
  // A bad setup header stops the gate for good.
  std::string bad = Stream({Ident(), Comment({}), SetupPacket(65536, 16, 16, 2)});
  OggGate g(std::make_shared<testdecoder::Memory>(bad));
  // Larger than the largest Ogg page, so each Read can take a whole staged page.
  std::vector<std::byte> buf(100000);
  base::Error first;
  // The bound keeps the test from hanging should the gate return no error at all.
  for (int i = 0; i < 100 && !first; ++i) first = g.Read(buf).err;
  EXPECT_THAT(first, ErrorIs(ErrBadVorbisHeader));
  EXPECT_EQ(g.Read(buf).err.Text(), first.Text());
}

TEST(OggGate, ChecksTheHeadersOfEveryChainedLink) {
  // The first link is complete and valid, so the expected failure can come only from the second
  // link's setup header. It shows that the gate starts its header checks again.
  std::string link1 = Stream({Ident(), Comment({}), SetupPacket(256, 2, 8, 0), "audio"}, 1);
  std::string link2 = Stream({Ident(), Comment({}), SetupPacket(65536, 16, 16, 2)}, 2);
  EXPECT_THAT(ReadGate(link1 + link2), ErrorHasText(HasSubstr("codebooks over the memory budget")));
  // A later link may have another channel count and sample rate.
  std::string fine = Stream({Ident(1, 22050), Comment({}), SetupPacket(256, 2, 8, 0)}, 2);
  EXPECT_TRUE(base::io::IsEOF(ReadGate(link1 + fine)));
}

TEST(OggGate, NetworkFailureIsNotTheEnd) {
  // Delivers `data` and then fails on every further read with an error that is not the end of
  // input.
  struct Cut : base::io::Reader {
    std::string data;
    size_t at = 0;
    base::io::ReadResult Read(std::span<std::byte> b) override {
      if (at >= data.size()) return {0, base::Error::New("net: reset")};
      size_t k = std::min(b.size(), data.size() - at);
      std::memcpy(b.data(), data.data() + at, k);
      at += k;
      return {k, {}};
    }
  };
  auto cut = std::make_shared<Cut>();
  cut->data = Stream({Ident(), Comment({}), SetupPacket(256, 2, 8, 0)});
  OggGate g(cut);
  std::vector<std::byte> buf(100000);
  base::Error err;
  while (!err) err = g.Read(buf).err;
  // OggReader reports this failure as the end; the gate must bring back the source's own error
  // with its text unchanged.
  EXPECT_THAT(err, ErrorHasText("net: reset"));
}

TEST(CommentTitle, ArtistAndTitle) {
  auto block = [](std::vector<std::string> comments) {
    return Comment(std::move(comments)).substr(7);  // from the vendor length on
  };
  struct Case {
    std::vector<std::string> comments;
    std::string want;
  } cases[] = {
      {{"title=Song", "ArTiSt=Band"}, "Band - Song"},
      {{"ARTIST=Band"}, ""},
      {{"TITLE= \t\x01\x02 "}, ""},
      {{"TITLE=" + std::string(300, 'a')}, std::string(256, 'a')},
      {{"TITLE=Only", "ARTIST=\x7f"}, "Only"},
      {{"TITLE=  two   words ", "X=1"}, "two words"},
      {{"TITLE=a\xE2\x80\x8F"
        "b\xff"
        "c"},
       "abc"},  // a direction mark and a bad byte dropped
      {{"TITLES=x", "TITLE=y"}, "y"},
  };
  // Field names match in any letter case but only as a whole, so TITLES is not a title. An artist
  // without a title gives an empty result. The literals with \x8F and \xff are split because a
  // following b or c would be read as part of the hex escape.
  for (const Case& c : cases) {
    EXPECT_EQ(CommentTitle(AsBytes(block(c.comments))), c.want);
  }
  // A vendor length of 255 with nothing behind it gives an empty title. The explicit length 4
  // keeps the zero bytes in the string.
  EXPECT_EQ(CommentTitle(AsBytes(std::string("\xff\x00\x00\x00", 4))), "");
  // The input has 257 characters. Cutting at 256 leaves a space at the end, which must be trimmed
  // as well, so 255 remain.
  EXPECT_EQ(SanitizeTitle(std::string(255, 'a') + " b"), std::string(255, 'a'));
}

}  // namespace
}  // namespace sonavel::decode
