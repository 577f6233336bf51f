/*
 * Checks FLAC decoding from three sides: streams built bit by bit here, files made with sox and
 * the flac tool, and a source that throws. The builders nest, with MSBWriter under StreamInfo and
 * Frame, Block around metadata bodies, and Native joining them into a stream that Live or Track
 * opens. Hand-made samples are ramps whose values tell which frame and index came out, so a lost
 * or repeated frame shows. The file tests compare against the flac tool's own decoded output or
 * against a full decode of the same bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "decode/backend.h"
#include "decode/flac_frame.h"
#include "decode/formats.h"
#include "decode/ogg_test_util.h"
#include "decode/test_fixtures.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// ---- hand-made streams ----

class MSBWriter {
 public:
  // Writes the low n bits of v, highest first, and starts a zero byte whenever bits_ is a multiple
  // of 8. Put(0x3FFE, 14) gives FF and then 111110 with two bits still open.
  void Put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) s_ += '\0';
      if ((v >> i) & 1) s_.back() = char(s_.back() | (0x80 >> (bits_ % 8)));
      ++bits_;
    }
  }
  void Align() {
    while (bits_ % 8) Put(0, 1);
  }
  std::string s_;
  uint64_t bits_ = 0;
};

// The fields add up to 34 bytes: 2 + 2 + 3 + 3, then 64 bits of rate, channels, depth and total,
// then 16 of MD5. Channels and bps are stored less one. Values aren't checked, which lets
// HeaderFailures ask for a rate of 0 or 3 bits.
std::string StreamInfo(int rate, int channels, int bps, int64_t total, int minBlock = 16,
                       int maxBlock = 4096) {
  MSBWriter w;
  w.Put(uint64_t(minBlock), 16);
  w.Put(uint64_t(maxBlock), 16);
  w.Put(0, 24);
  w.Put(0, 24);
  w.Put(uint64_t(rate), 20);
  w.Put(uint64_t(channels - 1), 3);
  w.Put(uint64_t(bps - 1), 5);
  w.Put(uint64_t(total), 36);
  for (int i = 0; i < 16; ++i) w.Put(0, 8);  // MD5
  return w.s_;
}
std::string Block(int type, const std::string& body, bool last) {
  // The top bit marks the last block and the low seven hold the type, so a final comment block
  // starts with 0x84. The length follows as 24 bits, high byte first.
  std::string h(1, char((last ? 0x80 : 0) | type));
  uint32_t n = static_cast<uint32_t>(body.size());
  h += char(n >> 16);
  h += char(n >> 8);
  h += char(n);
  return h + body;
}
std::string CommentBlock(const std::string& title) {
  std::string v = "x";
  // Comment lengths are little-endian, unlike the other FLAC fields written here.
  auto le = [](uint32_t x) {
    return std::string{char(x), char(x >> 8), char(x >> 16), char(x >> 24)};
  };
  std::string c = "TITLE=" + title;
  return le(1) + v + le(1) + le(static_cast<uint32_t>(c.size())) + c;
}

// One frame of verbatim subframes (independent channels). Rate and bps codes
// are given as coded (0: from STREAMINFO).
std::string Frame(uint64_t number, int rateCode, int bpsCode, int bps,
                  const std::vector<std::vector<int32_t>>& ch, bool variable = false) {
  MSBWriter w;
  // These 14 bits, the reserved zero and the strategy bit make FF F8 for fixed block sizes or FF
  // F9 for variable ones.
  w.Put(0x3FFE, 14);
  w.Put(0, 1);
  w.Put(variable ? 1 : 0, 1);
  w.Put(7, 4);  // 16-bit block size - 1 follows
  w.Put(uint64_t(rateCode), 4);
  w.Put(uint64_t(ch.size() - 1), 4);
  w.Put(uint64_t(bpsCode), 3);
  w.Put(0, 1);
  // The coded number (UTF-8 style).
  if (number < 0x80) {
    w.Put(number, 8);
  } else {
    // Continuation bytes carry six bits each. For 300, extra is 1: the lead byte is C0 | 4 = C4
    // and the next is 80 | 2C = AC.
    int extra = number < 0x800 ? 1 : number < 0x10000 ? 2 : number < 0x200000 ? 3 : 4;
    static const int lead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8};
    w.Put(uint64_t(lead[extra]) | (number >> (6 * extra)), 8);
    for (int i = extra - 1; i >= 0; --i) w.Put(0x80 | ((number >> (6 * i)) & 0x3F), 8);
  }
  w.Put(uint64_t(ch[0].size() - 1), 16);
  // The header is on a byte boundary here, and the CRC is computed before Put appends it, so it
  // covers exactly the bytes ahead of it.
  w.Put(FLACCRC8(AsBytes(w.s_)), 8);
  for (const auto& samples : ch) {
    w.Put(0, 1);
    w.Put(1, 6);  // verbatim
    w.Put(0, 1);
    // The mask keeps the low bps bits of the two's complement value, so -1 in 16 bits is written
    // as FFFF. The bps given must agree with what bpsCode or STREAMINFO says.
    for (int32_t v : samples) w.Put(uint64_t(uint32_t(v)) & ((uint64_t(1) << bps) - 1), bps);
  }
  // The CRC-16 runs over whole bytes, so the padding has to be written first; it matters for
  // sample sizes that leave a byte open.
  w.Align();
  w.Put(FLACCRC16(AsBytes(w.s_)), 16);
  return w.s_;
}

std::string Native(int rate, int channels, int bps, int64_t total, const std::string& frames,
                   const std::string& extraBlocks = "") {
  // STREAMINFO carries the last-block flag only when nothing follows it; otherwise the final block
  // in extraBlocks must be built with that flag.
  return "fLaC" + Block(0, StreamInfo(rate, channels, bps, total), extraBlocks.empty()) +
         extraBlocks + frames;
}

std::vector<int32_t> Ramp(int n, int start, int step = 1) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + i * step;
  return v;
}

// A 16-bit stereo stream of `frames` frames of 64 samples, sample values
// telling frame and index apart.
std::string Frames16(int frames, int from = 0) {
  std::string out;
  for (int f = from; f < from + frames; ++f) {
    // Codes 9 and 4 stand for 44100 Hz and 16 bits. Left rises from f × 100 and right falls from
    // -f × 100, so frame 1 begins with 100 and -100.
    out += Frame(uint64_t(f), 9, 4, 16, {Ramp(64, f * 100), Ramp(64, -f * 100, -1)});
  }
  return out;
}

// Opens the bytes as a live stream, whose length the decoder isn't told; Track passes the size
// along and gives a decoder that may seek.
DecoderResult Live(const std::string& s) {
  return OpenFLAC(std::make_shared<testdecoder::Memory>(s));
}
DecoderResult Track(const std::string& s) {
  return NewFLACTrack(std::make_shared<testdecoder::Memory>(s), static_cast<int64_t>(s.size()));
}
// The pointer is borrowed from d and ends with its decoder; it is null when the decoder has no
// seeking interface.
FrameSeeker* Seeker(DecoderResult& d) { return dynamic_cast<FrameSeeker*>(d->get()); }

TEST(FLACFrame, HeaderAndSamples) {
  // 32767 in 16 bits, -8388608 in 24 bits; rate and bps coded 0 come from STREAMINFO.
  std::string s16 = Native(44100, 1, 16, 2, Frame(0, 0, 0, 16, {{32767, -32768}}));
  DecoderResult d = Live(s16);
  ASSERT_THAT(d, IsOk());
  // 16-bit samples are divided by 32768, so the lowest reaches -1 exactly and the highest stays
  // just below 1.
  EXPECT_THAT(fixtures::DecodeAll(**d), ::testing::ElementsAre(32767 / 32768.0f, -1.0f));
  std::string s24 = Native(100001, 1, 24, 2, Frame(0, 0, 6, 24, {{-8388608, 8388607}}));
  d = Live(s24);
  ASSERT_THAT(d, IsOk());
  // A rate of 100001 fits none of the frame header's rate codes, so it can only have come from
  // STREAMINFO.
  EXPECT_EQ((*d)->Format(), (Format{100001, 1}));
  EXPECT_THAT(fixtures::DecodeAll(**d), ::testing::ElementsAre(-1.0f, 8388607 / 8388608.0f));

  // The header check on peeked bytes: a flipped bit fails its CRC-8.
  std::string f = Frame(5, 9, 4, 16, {Ramp(8, 0)});
  auto h = ParseFLACFrameHeader(AsBytes(f));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->number, 5u);
  EXPECT_EQ(h->blockSize, 8);
  EXPECT_EQ(h->rate, 44100);
  // The flip turns rate code 9 into 8, which is valid too (32000 Hz), so only the CRC-8 can reject
  // the header.
  f[2] ^= 0x01;
  EXPECT_FALSE(ParseFLACFrameHeader(AsBytes(f)).has_value());

  // Buffers: smaller than one frame, and 7 floats for stereo.
  d = Live(Native(44100, 2, 16, 64, Frames16(1)));
  ASSERT_THAT(d, IsOk());
  std::vector<float> one(1), seven(7);
  EXPECT_THAT((*d)->Read(one).err, ErrorIs(ErrShortBuffer));
  // Seven floats hold three whole stereo samples, so six are written and the seventh place is left
  // over.
  EXPECT_EQ((*d)->Read(seven).n, 6u);
  // The same in the middle of a frame: an error, not a read that gave nothing.
  EXPECT_THAT((*d)->Read(one).err, ErrorIs(ErrShortBuffer));
}

TEST(FLACFrame, ResyncAndLimits) {
  std::string good = Frames16(3);
  // Junk after the header is skipped up to the next frame.
  DecoderResult d = Live(Native(44100, 2, 16, 0, std::string(500, 'j') + good));
  ASSERT_THAT(d, IsOk());
  std::vector<float> all = fixtures::DecodeAll(**d);
  ASSERT_EQ(all.size(), 3u * 64 * 2);
  EXPECT_FLOAT_EQ(all[0], 0.0f);
  // A cut frame reads on into the next one, whose bytes it swallows before
  // its checksum fails; the search goes on from there and finds the third.
  std::string cut = Frames16(1, 7).substr(0, 100);
  // The stub's first channel ends 37 bytes into frame 0. The byte there, the zero high half of
  // sample 14, reads as a constant subframe, so the checksum comes early and the search resumes
  // inside frame 0.
  d = Live(Native(44100, 2, 16, 0, cut + good));
  ASSERT_THAT(d, IsOk());
  all = fixtures::DecodeAll(**d);
  ASSERT_EQ(all.size(), 2u * 64 * 2);
  // 100 is the first left sample of frame 1, which shows that frame 0 was the one lost.
  EXPECT_FLOAT_EQ(all[0], 100 / 32768.0f);
  // 64 damaged frames in a row pass; the 65th does not; a good one resets.
  std::string bad = Frames16(1, 9);
  // Only the stored checksum changes, so each copy is parsed to its end and counts as exactly one
  // bad frame.
  bad[bad.size() - 1] ^= 0x55;  // CRC-16
  std::string bads64, bads65;
  for (int i = 0; i < 64; ++i) bads64 += bad;
  bads65 = bads64 + bad;
  d = Live(Native(44100, 2, 16, 0, bads64 + good + bads64 + good));
  ASSERT_THAT(d, IsOk());
  // Both runs of 64 stay within the limit only because the three good frames between them reset
  // the count.
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 6u * 64 * 2);
  d = Live(Native(44100, 2, 16, 0, good + bads65 + good));
  ASSERT_THAT(d, IsOk());
  std::vector<float> buf(100000);
  base::io::ReadResult r;
  size_t got = 0;
  while (!(r = (*d)->Read(buf)).err) got += r.n;
  // The good frames ahead of the bad run are delivered before the error; those behind it are never
  // reached.
  EXPECT_EQ(got, 3u * 64 * 2);
  EXPECT_THAT(r.err, ErrorHasText("decode: corrupt FLAC data: too many bad frames"));
  EXPECT_EQ((*d)->Read(buf).err.Text(), r.err.Text());  // sticky
  // More than 1 MiB without a frame.
  d = Live(Native(44100, 2, 16, 0, good + std::string((1 << 20) + 10, 'x') + good));
  ASSERT_THAT(d, IsOk());
  // Reads past the three good frames and keeps the final error in r. The filler has no FF byte, so
  // no sync can be found in it.
  while (!(r = (*d)->Read(buf)).err) {
  }
  EXPECT_THAT(r.err, ErrorHasText("decode: corrupt FLAC data: no frame within the resync limit"));
}

TEST(FLACStream, HeaderFailures) {
  std::string si = StreamInfo(44100, 2, 16, 0);
  struct Case {
    std::string stream, want;
  } cases[] = {
      {"RIFF....", "not a FLAC stream"},
      {"fLaC" + Block(1, std::string(10, '\0'), true), "first block is not STREAMINFO"},
      {"fLaC" + Block(0, si.substr(0, 20), true), "first block is not STREAMINFO"},
      {"fLaC" + Block(0, si, false) + Block(127, "", true), "invalid metadata block type"},
      {"fLaC" + Block(0, StreamInfo(0, 2, 16, 0), true), "STREAMINFO out of range"},
      {"fLaC" + Block(0, StreamInfo(44100, 2, 3, 0), true), "STREAMINFO out of range"},
      {"fLaC" + Block(0, si, false), "header: EOF"},
      {"fLa", "header: unexpected EOF"},
  };
  // Each case must be ErrCorrupt, including the two cut short, so callers never take a broken
  // header for a normal end of stream.
  for (const Case& c : cases) {
    DecoderResult d = Live(c.stream);
    EXPECT_THAT(d, ErrorIs(ErrCorrupt)) << c.want;
    EXPECT_THAT(d, ErrorHasText("decode: corrupt FLAC data: " + c.want));
  }
  std::string many = "fLaC" + Block(0, si, false);
  // With STREAMINFO this makes 1024 blocks, none flagged as last. Below the limit the answer would
  // be the header's EOF instead, so the text proves which check fired.
  for (int i = 0; i < 1023; ++i) many += Block(1, "", false);
  EXPECT_THAT(Live(many), ErrorHasText("decode: corrupt FLAC data: too many metadata blocks"));
}

TEST(FLACStream, ChainsTitlesAndTags) {
  // A second "fLaC" header in another format: old samples, then the change.
  std::string a = Native(44100, 2, 16, 0, Frames16(2), Block(4, CommentBlock("One"), true));
  std::string b = "fLaC" + Block(0, StreamInfo(22050, 1, 16, 0), false) +
                  Block(4, CommentBlock("One"), false) + Block(4, CommentBlock("Two"), true) +
                  Frame(0, 6, 4, 16, {Ramp(64, 5)});
  // The chain goes from 44100 Hz stereo to 22050 Hz mono, so both parts of the format change at
  // the link.
  DecoderResult d = Live(a + b);
  ASSERT_THAT(d, IsOk());
  std::vector<std::string> titles;
  auto* ts = dynamic_cast<TitleSource*>(d->get());
  ASSERT_NE(ts, nullptr);
  ts->SetTitleSink([&](const std::string& t) { titles.push_back(t); });  // "One" was pending
  std::vector<float> buf(10000);
  base::io::ReadResult r = (*d)->Read(buf);
  // The buffer has room for more, but a read gives at most one FLAC frame: 64 samples in two
  // channels.
  EXPECT_EQ(r.n, 128u);
  r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 128u);
  r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 0u);
  // The change arrives alone, without samples, after the old link is used up. Unlike a decoding
  // failure it isn't sticky: Format already tells the new layout and the next read goes on.
  EXPECT_EQ(r.err.Id(), &ErrFormatChanged);
  EXPECT_EQ((*d)->Format(), (Format{22050, 1}));
  r = (*d)->Read(buf);
  EXPECT_EQ(r.n, 64u);
  EXPECT_FLOAT_EQ(buf[0], 5 / 32768.0f);
  EXPECT_THAT(titles, ::testing::ElementsAre("One", "Two"));  // the repeat is delivered once

  // An ID3v2 tag with the footer flag in front.
  std::string tag = std::string("ID3\x04\x00\x10\x00\x00\x00\x20", 10) + std::string(32 + 10, 't');
  // The size field says 32, which leaves out the 10-byte footer. Skipping only 32 bytes after the
  // tag header would stop ten bytes ahead of fLaC.
  d = Live(tag + Native(44100, 2, 16, 0, Frames16(2)));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 256u);
}

// Ogg FLAC by hand: identification packet, a comment packet, frame packets.
std::string OggIdent(int rate, int channels, int headers) {
  // The literal is split because F is a hex digit and would be drawn into the \x7F escape. The
  // length of 7 keeps the trailing zero byte. The whole packet is 7 + 2 + 4 + 38 = 51 bytes, the
  // least ParseIdent accepts.
  return std::string(
             "\x7F"
             "FLAC\x01\x00",
             7) +
         std::string{char(headers >> 8), char(headers)} + "fLaC" +
         Block(0, StreamInfo(rate, channels, 16, 0), true);
}

TEST(FLACStream, OggMappingAndChains) {
  std::vector<std::string> pkts = {Block(4, CommentBlock("Ogg"), true)};
  for (int f = 0; f < 4; ++f) pkts.push_back(Frames16(1, f));
  // Serial 5 and flag 0x02 make this the stream's first page; it promises one header packet, the
  // comment.
  std::vector<oggtest::Page> pages = oggtest::Paginate(5, 0, {OggIdent(44100, 2, 1)}, 0x02, 0);
  std::vector<oggtest::Page> body = oggtest::Paginate(5, 1, pkts, 0, 0);
  // One packet per page, so a page can be lost.
  std::vector<oggtest::Page> split;
  uint32_t seq = 1;
  for (const std::string& p : pkts) {
    auto one = oggtest::Paginate(5, seq++, {p}, 0, 0);
    split.insert(split.end(), one.begin(), one.end());
  }
  // Another codec's first page before the FLAC one is passed over.
  std::string other = oggtest::Write(oggtest::Paginate(9, 0, {"\x01vorbis-ish"}, 0x02, 0));
  std::string file = other + oggtest::Write(pages) + oggtest::Write(split);
  DecoderResult d = Live(file);
  ASSERT_THAT(d, IsOk());
  std::string title;
  dynamic_cast<TitleSource*>(d->get())->SetTitleSink([&](const std::string& t) { title = t; });
  // All four frames arrive only if the comment packet is taken as a header and the page of serial
  // 9 is ignored.
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 4u * 128);
  EXPECT_EQ(title, "Ogg");
  // A lost page: the stream goes on with the next whole packet.
  std::vector<oggtest::Page> lost = split;
  // Index 0 is the comment, so index 2 is frame 1. The sequence numbers then jump from 2 to 4, and
  // since no packet spans pages, only that frame is lost.
  lost.erase(lost.begin() + 2);
  d = Live(oggtest::Write(pages) + oggtest::Write(lost));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 3u * 128);
  // A new link in another format.
  std::string link2 =
      oggtest::Write(oggtest::Paginate(6, 0, {OggIdent(22050, 1, 0)}, 0x02, 0)) +
      oggtest::Write(oggtest::Paginate(6, 1, {Frame(0, 6, 4, 16, {Ramp(64, 1)})}, 0, 0));
  d = Live(oggtest::Write(pages) + oggtest::Write(split) + link2);
  ASSERT_THAT(d, IsOk());
  std::vector<float> buf(100000);
  base::io::ReadResult r;
  size_t got = 0;
  while (!(r = (*d)->Read(buf)).err) got += r.n;
  EXPECT_EQ(got, 4u * 128);
  EXPECT_EQ(r.err.Id(), &ErrFormatChanged);
  // Decoding goes on with the same decoder after the change and gives the new link's 64 mono
  // samples.
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 64u);
  // A packet over 1 MiB counts as a bad frame; a stream without FLAC fails.
  std::string huge = Frames16(1, 1) + std::string(1 << 20, '\0');
  d = Live(oggtest::Write(pages) +
           oggtest::Write(oggtest::Paginate(5, 1, {pkts[0], huge, pkts[1]}, 0, 0)));
  ASSERT_THAT(d, IsOk());
  // The oversized packet starts with a complete frame, so it is the truncation mark alone that
  // keeps it out; the 128 floats are those of frame 0.
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 128u);
  EXPECT_THAT(Live(other + oggtest::Write(oggtest::Paginate(9, 1, {"data"}, 0, 0))),
              ErrorHasText("decode: corrupt FLAC data: Ogg stream has no FLAC logical stream"));
}

// ---- real files and the flac tool ----

struct Encoded {
  // Also the stem of the .wav and .raw fixtures, so names must differ between cases.
  std::string name;
  std::vector<std::string> sox;   // after "sox -n"
  std::vector<std::string> flac;  // options
  // Must agree with the sox options: bps sets the sample width in the raw file and the expected
  // float scale.
  int channels, bps;
};

// Decodes every frame after the header with the frame decoder alone.
std::vector<int32_t> FrameInts(const std::string& file) {
  // Steps over fLaC and then from block to block, 4 header bytes plus the 24-bit length each time,
  // until the last-block flag. The file must have no tag in front, as nothing is checked here.
  size_t at = 4;
  for (;;) {
    uint8_t h = static_cast<uint8_t>(file[at]);
    size_t len =
        (uint8_t(file[at + 1]) << 16) | (uint8_t(file[at + 2]) << 8) | uint8_t(file[at + 3]);
    at += 4 + len;
    if (h & 0x80) break;
  }
  testdecoder::Memory m(file.substr(at));
  BufReader br(&m, 8192);
  FLACFrameDecoder dec;
  FLACStreamInfo info;
  // Used only for frames that code their rate or sample size as 0; the others keep their own
  // values.
  info.rate = 44100;
  info.bps = 16;
  std::vector<int32_t> out;
  for (;;) {
    auto f = dec.Decode(br, info);
    if (!f) {
      // Any error other than a clean end fails the test, but the samples gathered so far are still
      // returned for comparison.
      EXPECT_TRUE(base::io::IsEOF(f.error())) << f.error().Text();
      break;
    }
    // Frames hold one array per channel, while the raw file is interleaved, so the channel loop
    // must be the inner one.
    for (int i = 0; i < (*f)->header.blockSize; ++i) {
      for (const auto& c : (*f)->samples) out.push_back(c[static_cast<size_t>(i)]);
    }
  }
  return out;
}

std::vector<int32_t> RawInts(const std::string& raw, int bps) {
  std::vector<int32_t> out;
  size_t w = static_cast<size_t>((bps + 7) / 8);
  for (size_t i = 0; i + w <= raw.size(); i += w) {
    uint32_t v = 0;
    for (size_t k = 0; k < w; ++k) v |= uint32_t(uint8_t(raw[i + k])) << (8 * k);
    // Moving the value to the top of 32 bits and back extends its sign: for 24 bits, FFFFFF
    // becomes FFFFFF00 and then -1.
    int shift = 32 - int(w) * 8;
    out.push_back(static_cast<int32_t>(v << shift) >> shift);
  }
  return out;
}

// The cases vary channel count, sample size and predictor. The 24-bit one allows LPC orders up to
// 32, beyond the 12 that have their own unrolled loops.
TEST(FLACFiles, BitExactAgainstTheFlacTool) {
  const Encoded cases[] = {
      {"s16.flac", {"-r", "44100", "-c", "2", "-b", "16"}, {"-8"}, 2, 16},
      {"s16-fast.flac", {"-r", "44100", "-c", "2", "-b", "16"}, {"-0", "--blocksize=1152"}, 2, 16},
      {"s24.flac", {"-r", "48000", "-c", "1", "-b", "24"}, {"-5", "-l", "32", "--lax"}, 1, 24},
      {"s8-6ch.flac", {"-r", "22050", "-c", "6", "-b", "8"}, {"-5"}, 6, 8},
      {"s32.flac", {"-r", "44100", "-c", "2", "-b", "32"}, {"-5"}, 2, 32},
  };
  for (const Encoded& c : cases) {
    std::vector<std::string> sox = {"sox", "-n"};
    sox.insert(sox.end(), c.sox.begin(), c.sox.end());
    // Two different tones, so the stereo modes and every channel differ.
    sox.insert(sox.end(), {"{out}", "synth", "3", "sine", "300-2000", "sine", "517", "gain", "-1"});
    // The fixtures build on each other: the WAV feeds the encoder, and the encoded file feeds the
    // tool's decoder, whose raw output is the reference.
    MAKE_FIXTURE(wav, c.name + ".wav", sox);
    std::vector<std::string> enc = {"flac", "-s", "-f"};
    enc.insert(enc.end(), c.flac.begin(), c.flac.end());
    enc.insert(enc.end(), {"-o", "{out}", wav.string()});
    MAKE_FIXTURE(file, c.name, enc);
    MAKE_FIXTURE(raw, c.name + ".raw",
                 {"flac", "-s", "-f", "-d", "--force-raw-format", "--endian=little",
                  "--sign=signed", "-o", "{out}", file.string()});
    std::string bytes = fixtures::ReadFile(file);
    std::vector<int32_t> want = RawInts(fixtures::ReadFile(raw), c.bps);
    std::vector<int32_t> got = FrameInts(bytes);
    ASSERT_EQ(got.size(), want.size()) << c.name;
    EXPECT_TRUE(got == want) << c.name;

    // The decoder's floats are the same integers scaled.
    DecoderResult d = Track(bytes);
    ASSERT_THAT(d, IsOk()) << c.name;
    EXPECT_EQ((*d)->Format().Channels, c.channels);
    std::vector<float> f = fixtures::DecodeAll(**d, 4097);
    ASSERT_EQ(f.size(), want.size()) << c.name;
    double scale = 1.0 / double(int64_t(1) << (c.bps - 1));
    size_t mismatches = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      // Equality is exact. A 32-bit sample may not fit a float, so the expected value is worked
      // out in double and rounded once at the end.
      if (f[i] != static_cast<float>(double(want[i]) * scale)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << c.name;
  }
}

TEST(FLACFiles, TaggedAndOggMatchNative) {
  MAKE_FIXTURE(wav, "s16-tone.wav",
               {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "{out}", "synth", "4", "sine",
                "200-3000", "gain", "-3"});
  MAKE_FIXTURE(
      native, "s16-tone.flac",
      {"flac", "-s", "-f", "-T", "TITLE=Tone", "-T", "ARTIST=Sox", "-o", "{out}", wav.string()});
  MAKE_FIXTURE(oga, "s16-tone.oga",
               {"flac", "-s", "-f", "--ogg", "-T", "TITLE=Tone", "-o", "{out}", wav.string()});
  std::string bytes = fixtures::ReadFile(native);
  DecoderResult d = Live(bytes);
  ASSERT_THAT(d, IsOk());
  std::string title;
  dynamic_cast<TitleSource*>(d->get())->SetTitleSink([&](const std::string& t) { title = t; });
  // The sink is set after opening, when the comment has been read, so the pending title must
  // arrive inside SetTitleSink.
  EXPECT_EQ(title, "Sox - Tone");
  std::vector<float> want = fixtures::DecodeAll(**d);
  EXPECT_EQ(want.size(), 4u * 44100 * 2);
  // ID3 sizes hold seven bits per byte, so 08 00 means 8 × 128 = 1024, the length of the filler.
  std::string tag = std::string("ID3\x03\x00\x00\x00\x00\x08\x00", 10) + std::string(1024, 't');
  for (const std::string& s : {tag + bytes, fixtures::ReadFile(oga)}) {
    d = Live(s);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(fixtures::DecodeAll(**d), want);
  }
  // Ogg FLAC cannot seek but plays.
  d = Track(fixtures::ReadFile(oga));
  ASSERT_THAT(d, IsOk());
  // -1 says the length can't be used for seeking; the decoder still opens, and only SeekFrame
  // refuses.
  EXPECT_EQ(Seeker(d)->Frames(), -1);
  EXPECT_THAT(Seeker(d)->SeekFrame(10), ErrorIs(ErrCannotSeek));
}

TEST(FLACTrack, SeeksToTheExactSample) {
  MAKE_FIXTURE(wav, "s16-long.wav",
               {"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", "{out}", "synth", "20", "sine",
                "100-5000", "sine", "333", "gain", "-2"});
  MAKE_FIXTURE(file, "s16-long.flac", {"flac", "-s", "-f", "-5", "-o", "{out}", wav.string()});
  std::string bytes = fixtures::ReadFile(file);
  auto mem = std::make_shared<testdecoder::Memory>(bytes);
  DecoderResult d = OpenFLACSeekable(mem);
  ASSERT_THAT(d, IsOk());
  std::vector<float> all = fixtures::DecodeAll(**d);
  ASSERT_EQ(all.size(), 20u * 44100 * 2);
  FrameSeeker* s = Seeker(d);
  EXPECT_EQ(s->Frames(), 20 * 44100);
  // The start, a sample shortly after it, the middle, and three samples before the end of 882000.
  for (int64_t target : {int64_t(0), int64_t(4097), int64_t(441000), int64_t(882000 - 3)}) {
    ASSERT_THAT(s->SeekFrame(target), IsOk());
    EXPECT_EQ(s->Position(), target);
    std::vector<float> part = fixtures::DecodeFrames(**d, 3000);
    // The last target leaves only 3 samples in two channels, so 6 floats are expected instead of
    // 6000.
    size_t n = std::min<size_t>(6000, all.size() - size_t(target) * 2);
    ASSERT_EQ(part.size(), n) << target;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + target * 2)) << target;
  }
  // Seeking past the end succeeds and stops at the end, so the next read reports EOF and the
  // position equals the length.
  ASSERT_THAT(s->SeekFrame(s->Frames() + 7), IsOk());
  std::vector<float> buf(64);
  EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
  EXPECT_EQ(s->Position(), s->Frames());
  EXPECT_THAT((*d)->Close(), IsOk());
  // Closing the track must close the source, and just once.
  EXPECT_EQ(mem->closes, 1);
}

TEST(FLACTrack, VariableBlocksAndUnseekableShapes) {
  // Variable block sizes: frames numbered by their first sample.
  std::string frames;
  int64_t sample = 0;
  for (int f = 0; f < 300; ++f) {
    // Sizes run 100, 150, 200, 250, 300 and repeat, so five frames hold 1000 samples and the
    // stream 60000.
    int n = 100 + f % 5 * 50;
    // The modulo keeps the ramp within 16 bits. The left value equals the sample position modulo
    // 20000, at least while inside a block that doesn't cross a multiple of it, and none does.
    frames += Frame(uint64_t(sample), 9, 4, 16, {Ramp(n, int(sample % 20000)), Ramp(n, 0)}, true);
    sample += n;
  }
  std::string file = "fLaC" + Block(0, StreamInfo(44100, 2, 16, sample, 100, 300), true) + frames;
  DecoderResult d = Track(file);
  ASSERT_THAT(d, IsOk());
  std::vector<float> all = fixtures::DecodeAll(**d);
  ASSERT_EQ(all.size(), size_t(sample) * 2);
  for (int64_t target : {int64_t(12345), int64_t(sample / 2), int64_t(sample - 1)}) {
    ASSERT_THAT(Seeker(d)->SeekFrame(target), IsOk());
    std::vector<float> part = fixtures::DecodeFrames(**d, 10);
    ASSERT_FALSE(part.empty());
    // Target 12345 lies 95 samples into the block starting at 12250, so the value must be 12345;
    // the last target, 59999, gives 19999.
    EXPECT_EQ(part[0], all[size_t(target) * 2]) << target;
  }
  // Trailing frames after the STREAMINFO total are not read.
  std::string shortTotal =
      "fLaC" + Block(0, StreamInfo(44100, 2, 16, 1000, 64, 64), true) + Frames16(30);
  d = Track(shortTotal);
  ASSERT_THAT(d, IsOk());
  // The 30 frames hold 1920 samples, but the total of 1000 ends playback 40 samples into the
  // sixteenth frame.
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 2000u);
  // A total of 0 or a maximum block size below 16: playable, not seekable.
  for (const std::string& f :
       {"fLaC" + Block(0, StreamInfo(44100, 2, 16, 0, 64, 64), true) + Frames16(5),
        "fLaC" + Block(0, StreamInfo(44100, 2, 16, 320, 8, 8), true) + Frames16(5)}) {
    d = Track(f);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(Seeker(d)->Frames(), -1);
    EXPECT_THAT(Seeker(d)->SeekFrame(1), ErrorIs(ErrCannotSeek));
    // All five frames still come out, so the refused seek must not have moved the position.
    EXPECT_EQ(fixtures::DecodeAll(**d).size(), 5u * 128);
  }
}

}  // namespace
}  // namespace sonavel::decode

namespace sonavel::decode {
namespace {

// A source that raises inside the decoders' code: contained as ErrCorrupt
// with the component's own wording, and reported to the hook.
TEST(PanicContainment, FLACAndVorbis) {
  struct Throwing : base::io::Reader {
    // It throws on the first read, so the exception comes up while the stream is being opened.
    base::io::ReadResult Read(std::span<std::byte>) override { throw std::runtime_error("boom"); }
  };
  std::vector<std::string> heard;
  SetPanicHook([&](std::string_view c, const std::exception_ptr& v, std::string_view) {
    heard.push_back(std::string(c) + ":" + PanicText(v));
  });
  DecoderResult flac = OpenFLAC(std::make_shared<Throwing>());
  DecoderResult vorbis = OpenVorbis(std::make_shared<Throwing>());
  // The hook refers to the local heard, so it must be removed before the test returns.
  SetPanicHook(nullptr);
  EXPECT_THAT(flac, ErrorHasText("decode: corrupt FLAC data: boom"));
  EXPECT_THAT(vorbis, ErrorHasText("decode: corrupt Vorbis data: boom"));
  EXPECT_THAT(vorbis, ErrorIs(ErrCorrupt));
  // Each failed open reports once, under its own component name and in the order of the calls.
  EXPECT_THAT(heard, ::testing::ElementsAre("decode.flac:boom", "decode.vorbis:boom"));
}

}  // namespace
}  // namespace sonavel::decode
