/*
 * Builds WAV files byte by byte in memory, decodes them through NewWAV or OpenWAV and checks
 * samples, frame counts and error texts. The helpers nest: integers become fields, fields become
 * chunks and chunks go into a RIFF wrapper, so a case can spoil one field and keep the rest valid.
 * Seekable and Live offer the same bytes with a known size or as a forward stream, and several
 * expected results differ between them. One test instead makes its files with ffmpeg and compares
 * against ffmpeg's own decoding.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "decode/formats.h"
#include "decode/test_fixtures.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Narrowing to char keeps the low byte, so the shifts lay the value out little-endian whatever the
// host's byte order.
std::string U32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string U16(uint32_t v) { return {char(v), char(v >> 8)}; }
std::string U64(uint64_t v) { return U32(uint32_t(v)) + U32(uint32_t(v >> 32)); }
// A size of 0xFFFFFFFE means the body's own length; another value goes into the header as given,
// so a chunk can misstate its size. The pad byte after an odd body is not counted: 3 bytes are
// stored as 4 with size 3.
std::string ChunkOf(const std::string& id, const std::string& body, uint32_t size = 0xFFFFFFFE) {
  std::string c = id + U32(size == 0xFFFFFFFE ? static_cast<uint32_t>(body.size()) : size) + body;
  if (body.size() % 2) c += '\0';
  return c;
}
// Makes a 16-byte body. A negative align is derived, 2 channels of 16 bits giving 4, so passing 3
// there creates a mismatch. The byte rate is filled in, but the decoder does not check it.
std::string Fmt(int tag, int channels, int rate, int bits, int align = -1) {
  if (align < 0) align = channels * bits / 8;
  return ChunkOf("fmt ",
                 U16(tag) + U16(channels) + U32(rate) + U32(rate * align) + U16(align) + U16(bits));
}
// Makes a 40-byte body that ends in the 16-byte GUID, with sub as its first two bytes. The length
// 14 is spelled out because the literal holds zero bytes, which would otherwise end the string.
std::string Extensible(int channels, int bits, int valid, uint16_t sub, bool goodGUID = true) {
  std::string guid =
      U16(sub) + std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  if (!goodGUID) guid[15] = 0x72;
  int align = channels * bits / 8;
  return ChunkOf("fmt ", U16(0xFFFE) + U16(channels) + U32(44100) + U32(44100 * align) +
                             U16(align) + U16(bits) + U16(22) + U16(valid) + U32(3) + guid);
}
std::string Riff(const std::string& chunks, const std::string& magic = "RIFF") {
  return magic + U32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}
// Copies the host's own byte layout, so it gives valid WAV samples on little-endian machines.
std::string S16(std::vector<int16_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

DecoderResult Seekable(const std::string& file) {
  return NewWAV(std::make_shared<testdecoder::Memory>(file), static_cast<int64_t>(file.size()));
}
DecoderResult Live(const std::string& file) {
  return OpenWAV(std::make_shared<testdecoder::Memory>(file));
}
FrameSeeker* Seeker(DecoderResult& d) { return dynamic_cast<FrameSeeker*>(d->get()); }

TEST(WAVFiles, MatchTheReferenceAndSeekExactly) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int channels;
  } cases[] = {
      {"u8.wav", {"-c:a", "pcm_u8"}, 2},
      {"s16.wav", {"-c:a", "pcm_s16le"}, 2},
      {"s24.wav", {"-c:a", "pcm_s24le"}, 2},
      {"s32.wav", {"-c:a", "pcm_s32le"}, 1},
      {"f32.wav", {"-c:a", "pcm_f32le"}, 2},
      {"f64.wav", {"-c:a", "pcm_f64le"}, 2},
      {"ext6.wav", {"-c:a", "pcm_s16le"}, 6},  // WAVE_FORMAT_EXTENSIBLE
      {"rf64.wav", {"-c:a", "pcm_s16le", "-rf64", "always"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"ffmpeg", "-v",
                                     "error",  "-y",
                                     "-f",     "lavfi",
                                     "-i",     "aevalsrc=0.8*sin(2*PI*(200+300*t)*t):s=44100:d=2",
                                     "-ac",    std::to_string(c.channels)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back("{out}");
    MAKE_FIXTURE(file, c.name, argv);
    std::vector<float> want = fixtures::FFmpegDecode(file);
    // Both paths get the same bytes and must match the same reference, so live reading may not
    // lose or add a sample.
    for (bool live : {false, true}) {
      std::string bytes = fixtures::ReadFile(file);
      DecoderResult d = live ? Live(bytes) : Seekable(bytes);
      ASSERT_THAT(d, IsOk()) << c.name;
      EXPECT_EQ((*d)->Format(), (Format{44100, c.channels})) << c.name;
      std::vector<float> got = fixtures::DecodeAll(**d, 1001);
      ASSERT_EQ(got.size(), want.size()) << c.name;
      EXPECT_LT(fixtures::Compare(got, want, c.channels, 0).maxDiff, 1e-7) << c.name;
      if (live) {
        EXPECT_THAT(Seeker(d)->SeekFrame(0), ErrorIs(ErrCannotSeek));
        continue;
      }
      EXPECT_EQ(Seeker(d)->Frames(), 88200);
      // The tone's pitch changes with time, so landing on a wrong frame shows up as different
      // samples.
      ASSERT_THAT(Seeker(d)->SeekFrame(54321), IsOk());
      std::vector<float> part = fixtures::DecodeFrames(**d, 100);
      EXPECT_EQ(std::vector<float>(got.begin() + 54321 * c.channels,
                                   got.begin() + (54321 + 100) * c.channels),
                part)
          << c.name;
      // Far past the end, so the target is clamped to 88200 and the next read reports the end.
      // From 88199 a single frame is left, so the 64-sample buffer gets one sample per channel.
      ASSERT_THAT(Seeker(d)->SeekFrame(1 << 30), IsOk());
      std::vector<float> buf(64);
      EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
      ASSERT_THAT(Seeker(d)->SeekFrame(88199), IsOk());
      EXPECT_EQ((*d)->Read(buf).n, static_cast<size_t>(c.channels));
    }
  }
}

TEST(WAVFiles, ChunkOrderAndSizes) {
  std::string pcm = S16({1000, -1000, 2000, -2000, 3000, -3000});
  std::string fmt = Fmt(1, 2, 44100, 16);
  // A LIST chunk between fmt and data.
  std::string listed = Riff(fmt +
                            ChunkOf("LIST",
                                    "INFOISFT\x03\x00\x00\x00"
                                    "ab") +
                            ChunkOf("data", pcm));
  // data before fmt: plays when seekable, fails when live.
  std::string dataFirst = Riff(ChunkOf("data", pcm) + fmt);
  // A data size of 0 (written while recording): to the end of the file.
  std::string open = Riff(fmt + ChunkOf("data", "", 0) + pcm);
  // A data size larger than the file, and a partial frame at the end.
  std::string over = Riff(fmt + ChunkOf("data", "", 1000) + pcm + "\x01");
  // RF64 with its size in ds64.
  std::string rf64 = Riff(ChunkOf("ds64", U64(100) + U64(pcm.size()) + U64(0) + U32(0)) + fmt +
                              ChunkOf("data", "", 0xFFFFFFFF) + pcm,
                          "RF64");
  // Each layout holds the same 12 bytes of 16-bit stereo, so each must give 3 frames. In the
  // oversized case 13 bytes are left, and 13 / 4 drops the stray one.
  for (const std::string& f : {listed, dataFirst, open, over, rf64}) {
    DecoderResult d = Seekable(f);
    ASSERT_THAT(d, IsOk());
    EXPECT_EQ(Seeker(d)->Frames(), 3);
    std::vector<float> got = fixtures::DecodeAll(**d);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_FLOAT_EQ(got[0], 1000 / 32768.0f);
    EXPECT_FLOAT_EQ(got[5], -3000 / 32768.0f);
  }
  EXPECT_THAT(Live(dataFirst), ErrorHasText("decode: corrupt WAV data: data before fmt"));
  DecoderResult live = Live(open);
  ASSERT_THAT(live, IsOk());
  // With neither a stated size nor a file size the count stays -1, yet decoding still runs to the
  // end of the stream.
  EXPECT_EQ(Seeker(live)->Frames(), -1);
  EXPECT_EQ(fixtures::DecodeAll(**live).size(), 6u);
}

TEST(WAVFiles, SampleConversion) {
  std::string f32;
  for (float v : {std::nanf(""), 2.5f, -7.0f, INFINITY, 0.25f, -0.5f}) {
    f32.append(reinterpret_cast<const char*>(&v), 4);
  }
  DecoderResult d = Seekable(Riff(Fmt(3, 2, 48000, 32) + ChunkOf("data", f32)));
  ASSERT_THAT(d, IsOk());
  // Infinity becomes 0 like NaN rather than being clamped to 1; finite values beyond the range are
  // clamped.
  EXPECT_THAT(fixtures::DecodeAll(**d), ::testing::ElementsAre(0, 1, -1, 0, 0.25f, -0.5f));

  // 24-bit extremes, 8-bit offset binary.
  d = Seekable(
      Riff(Fmt(1, 1, 8000, 24) + ChunkOf("data", std::string("\x00\x00\x80\xff\xff\x7f", 6))));
  ASSERT_THAT(d, IsOk());
  // Bytes 00 00 80 are -8388608, exactly -1, and ff ff 7f are 8388607, one step below 1.
  EXPECT_THAT(fixtures::DecodeAll(**d), ::testing::ElementsAre(-1.0f, 8388607 / 8388608.0f));
  // Three bytes make an odd chunk, so a pad byte follows; decoding must stop at 3 samples and not
  // take it for a fourth.
  d = Seekable(Riff(Fmt(1, 1, 8000, 8) + ChunkOf("data", std::string("\x00\x80\xff", 3))));
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(fixtures::DecodeAll(**d), ::testing::ElementsAre(-1.0f, 0.0f, 127 / 128.0f));

  // An extensible file with the float sub-format plays as float.
  d = Seekable(Riff(Extensible(1, 32, 32, 3) + ChunkOf("data", f32.substr(16))));
  ASSERT_THAT(d, IsOk());
  EXPECT_THAT(fixtures::DecodeAll(**d), ::testing::ElementsAre(0.25f, -0.5f));

  // A buffer smaller than one frame.
  d = Seekable(Riff(Fmt(1, 2, 8000, 16) + ChunkOf("data", S16({1, 2}))));
  std::vector<float> one(1);
  // One float cannot hold a stereo frame, and the read must say so rather than return nothing.
  EXPECT_THAT((*d)->Read(one).err, ErrorIs(ErrShortBuffer));
}

TEST(WAVFiles, Refusals) {
  std::string data = ChunkOf("data", S16({1, 2}));
  std::string fmt = Fmt(1, 2, 44100, 16);
  std::string many;
  // 1025 empty chunks use up the walk's limit of 1024 before fmt is reached.
  for (int i = 0; i < 1025; ++i) many += ChunkOf("junk", "");
  // The cases depend on the decoder's order of checks: tag and bits first, then channels, rate and
  // block align. The 20-bit file is thus refused for its bits, though its align of 3 would not
  // match 20 / 8 = 2 either.
  struct Case {
    std::string file, want;
    bool format = false;  // ErrWAVFormat rather than ErrCorrupt
  } cases[] = {
      {"RIFF", "short header"},
      {Riff(fmt + data, "RIFX"), "not a RIFF file"},
      {"RIFF" + U32(4) + "AVI " + fmt, "not a WAVE file"},
      {Riff(data), "data before fmt"},
      {Riff(ChunkOf("LIST", "x")), "no fmt chunk"},
      {Riff(fmt), "no data chunk"},
      {Riff(fmt + fmt + data), "two fmt chunks"},
      {Riff(ChunkOf("fmt ", "0123456789") + data), "short fmt"},
      {Riff(Fmt(1, 2, 44100, 16, 3) + data), "block align does not match the format"},
      {Riff(Fmt(1, 0, 44100, 16) + data), "no channels"},
      {Riff(ChunkOf("fmt ", Fmt(0xFFFE, 2, 44100, 16).substr(8) + U16(0)) + data),
       "short WAVE_FORMAT_EXTENSIBLE"},
      {Riff(Extensible(2, 16, 24, 1) + data), "valid bits above the container size"},
      {Riff(fmt + data, "RF64"), "RF64 without ds64"},
      {Riff(many + fmt + data), "too many chunks"},
      {Riff(Fmt(1, 9, 44100, 16) + data), "decode: WAV format not supported: 9 channels", true},
      {Riff(Fmt(2, 1, 44100, 4, 1) + data),
       "decode: WAV format not supported: format tag 0x2, 4 bits", true},
      {Riff(Fmt(1, 1, 44100, 20, 3) + data),
       "decode: WAV format not supported: format tag 0x1, 20 bits", true},
      {Riff(Fmt(1, 1, 7999, 16) + data), "decode: WAV format not supported: sample rate 7999 Hz",
       true},
      {Riff(Extensible(2, 16, 16, 1, false) + data),
       "decode: WAV format not supported: sub-format GUID", true},
  };
  for (const Case& c : cases) {
    // This error needs the live path: a seekable source would pass over the data and report the
    // absent fmt chunk instead.
    DecoderResult d =
        c.want.find("before fmt") != std::string::npos ? Live(c.file) : Seekable(c.file);
    if (c.format) {
      EXPECT_THAT(d, ErrorIs(ErrWAVFormat)) << c.want;
      EXPECT_THAT(d, ErrorHasText(c.want));
    } else {
      EXPECT_THAT(d, ErrorIs(ErrCorrupt)) << c.want;
      EXPECT_THAT(d, ErrorHasText("decode: corrupt WAV data: " + c.want));
    }
  }
  // A live stream with 20 MiB of unknown chunks before the audio.
  std::string junk = ChunkOf("junk", std::string(20 << 20, 'j'));
  // Skipping forward spends the 16 MiB budget, which 20 MiB exceeds. A seekable source jumps over
  // the same chunk at no cost, so it opens.
  EXPECT_THAT(Live(Riff(fmt + junk + data)),
              ErrorHasText("decode: corrupt WAV data: too many bytes before the audio"));
  EXPECT_THAT(Seekable(Riff(fmt + junk + data)), IsOk());
}

}  // namespace
}  // namespace sonavel::decode
