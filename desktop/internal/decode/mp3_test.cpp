#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "decode/backend.h"
#include "decode/formats.h"
#include "decode/mp3_frame.h"
#include "decode/test_fixtures.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// A 440 Hz tone rising to 880 Hz: every position sounds different.
std::vector<std::string> Sweep(double seconds, int rate, int channels) {
  return {
      "ffmpeg",
      "-v",
      "error",
      "-y",
      "-f",
      "lavfi",
      "-i",
      fmt::format("aevalsrc=0.5*sin(2*PI*(440*t+110*t*t/{})):s={}:d={}", seconds, rate, seconds),
      "-ac",
      std::to_string(channels)};
}
std::vector<std::string> With(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ffmpeg's MP3 decoder without the encoder-delay and padding trimming.
const std::vector<std::string> kNoTrim = {"-flags2", "+skip_manual"};

PCMDecoder& Get(DecoderResult& d) { return **d; }
FrameSeeker* Seeker(DecoderResult& d) { return dynamic_cast<FrameSeeker*>(d->get()); }

// Every frame of an MP3 file, after any ID3 tag and Info frame.
std::string Frames(const std::string& file, size_t skipFrames = 0) {
  size_t at = 0;
  while (at + 4 <= file.size() && !ParseMP3Head(AsBytes(file).subspan(at))) ++at;
  for (size_t i = 0; i < skipFrames; ++i) at += ParseMP3Head(AsBytes(file).subspan(at))->frameLen;
  return file.substr(at);
}

TEST(MP3Head, TablesAndRefusals) {
  struct Case {
    std::vector<uint8_t> b;
    bool ok;
    int len, rate, side;
  } cases[] = {
      {{0xFF, 0xFB, 0x90, 0x64}, true, 417, 44100, 32},  // MPEG-1 128k 44.1k stereo
      {{0xFF, 0xFB, 0x92, 0x64}, true, 418, 44100, 32},  // padding
      {{0xFF, 0xFA, 0x90, 0xC4}, true, 417, 44100, 17},  // CRC, mono: side info after 6 bytes
      {{0xFF, 0xF3, 0x80, 0xC4}, true, 208, 22050, 9},   // MPEG-2 64k mono
      {{0xFF, 0xE3, 0x80, 0xC4}, false, 0, 0, 0},        // MPEG-2.5
      {{0xFF, 0xFD, 0x90, 0x64}, false, 0, 0, 0},        // Layer II
      {{0xFF, 0xFB, 0x00, 0x64}, false, 0, 0, 0},        // free format
      {{0xFF, 0xFB, 0xF0, 0x64}, false, 0, 0, 0},        // bitrate index 15
      {{0xFF, 0xFB, 0x9C, 0x64}, false, 0, 0, 0},        // rate index 3
      {{0xFF, 0xFB, 0x90, 0x66}, false, 0, 0, 0},        // emphasis 2
  };
  for (const Case& c : cases) {
    auto h = ParseMP3Head(std::as_bytes(std::span(c.b)));
    ASSERT_EQ(h.has_value(), c.ok) << ::testing::PrintToString(c.b);
    if (!c.ok) continue;
    EXPECT_EQ(h->frameLen, c.len);
    EXPECT_EQ(h->rate, c.rate);
    EXPECT_EQ(h->sideLen, c.side);
  }
  // Bitrate, padding, CRC and channel mode are not part of the key.
  EXPECT_EQ(ParseMP3Head(AsBytes("\xFF\xFB\x90\x64"))->key,
            ParseMP3Head(AsBytes("\xFF\xFA\xB2\xC4"))->key);
  EXPECT_NE(ParseMP3Head(AsBytes("\xFF\xFB\x90\x64"))->key,
            ParseMP3Head(AsBytes("\xFF\xFB\x94\x64"))->key);  // 48 kHz
}

class MP3Files : public ::testing::Test {};

TEST_F(MP3Files, LiveAndScannedMatchTheReference) {
  MAKE_FIXTURE(cbr, "cbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k", "{out}"}));
  MAKE_FIXTURE(mono, "mono.mp3",
               With(Sweep(2, 22050, 1), {"-c:a", "libmp3lame", "-b:a", "48k", "{out}"}));
  for (auto [file, rate] : {std::pair{cbr, 44100}, std::pair{mono, 22050}}) {
    std::vector<float> want = fixtures::FFmpegDecode(file, kNoTrim);
    if (rate == 22050) {  // the frame decoder gives stereo for mono
      std::vector<float> st;
      for (float v : want) st.insert(st.end(), {v, v});
      want = st;
    }
    DecoderResult live = OpenMP3(fixtures::MemoryOf(file));
    ASSERT_THAT(live, IsOk());
    EXPECT_EQ(Get(live).Format(), (Format{rate, 2}));
    EXPECT_EQ(Seeker(live)->Frames(), -1);
    std::vector<float> got = fixtures::DecodeAll(Get(live), 1001);  // odd reads fill 1000
    fixtures::Match m = fixtures::Compare(got, want, 2, 8);
    EXPECT_EQ(m.lag, 0) << file;
    EXPECT_EQ(got.size(), want.size()) << file;
    EXPECT_GT(m.snrDb, 60) << file;  // 16-bit output against ffmpeg's float decode

    auto mem = fixtures::MemoryOf(file);
    DecoderResult scanned = OpenMP3Seekable(mem);
    ASSERT_THAT(scanned, IsOk());
    EXPECT_EQ(Seeker(scanned)->Frames(), static_cast<int64_t>(want.size() / 2)) << file;
    EXPECT_THAT(Get(scanned).Close(), IsOk());
    EXPECT_EQ(mem->closes, 1);
  }
}

TEST_F(MP3Files, ScannedSeekIsSampleExact) {
  MAKE_FIXTURE(cbr, "cbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k", "{out}"}));
  DecoderResult d = OpenMP3Seekable(fixtures::MemoryOf(cbr));
  ASSERT_THAT(d, IsOk());
  std::vector<float> all = fixtures::DecodeAll(Get(d));
  FrameSeeker* s = Seeker(d);
  for (int64_t target : {int64_t(100000), int64_t(5), int64_t(70000)}) {
    ASSERT_THAT(s->SeekFrame(target), IsOk());
    EXPECT_EQ(s->Position(), target);
    std::vector<float> part = fixtures::DecodeFrames(Get(d), 2000);
    std::span<const float> ref = std::span(all).subspan(static_cast<size_t>(target) * 2, 4000);
    fixtures::Match m = fixtures::Compare(part, ref, 2, 0);
    EXPECT_LT(m.maxDiff, 2.0 / 32768) << target;
  }
  // The end, then the start again.
  ASSERT_THAT(s->SeekFrame(s->Frames() + 10), IsOk());
  EXPECT_EQ(s->Position(), s->Frames());
  std::vector<float> buf(64);
  EXPECT_TRUE(base::io::IsEOF(Get(d).Read(buf).err));
  ASSERT_THAT(s->SeekFrame(0), IsOk());
  std::vector<float> head = fixtures::DecodeFrames(Get(d), 1000);
  EXPECT_LT(fixtures::Compare(head, std::span(all).first(2000), 2, 0).maxDiff, 2.0 / 32768);
}

// A source that claims to be 200 MiB long.
class Huge final : public base::io::ReadSeekCloser {
 public:
  explicit Huge(std::shared_ptr<testdecoder::Memory> m) : m_(std::move(m)) {}
  base::io::ReadResult Read(std::span<std::byte> b) override { return m_->Read(b); }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override {
    if (w == base::io::Whence::kEnd) return int64_t(200) << 20;
    return m_->Seek(off, w);
  }
  base::Error Close() override { return m_->Close(); }
  std::shared_ptr<testdecoder::Memory> m_;
};

TEST_F(MP3Files, LargeFilesOpenLive) {
  MAKE_FIXTURE(cbr, "cbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k", "{out}"}));
  auto src = std::make_shared<Huge>(fixtures::MemoryOf(cbr));
  ASSERT_TRUE(src->Seek(0, base::io::Whence::kStart).has_value());
  DecoderResult d = NewMP3Seekable(src);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(Seeker(d)->Frames(), -1);
  EXPECT_THAT(Seeker(d)->SeekFrame(10), ErrorHasText("decode: live stream cannot seek"));
  EXPECT_GT(fixtures::DecodeAll(Get(d)).size(), 44100u * 2);
}

// A station that announces no bit rate shows the one its frames carry; a
// stream that starts with a Xing or Info frame (a whole file) may vary and
// reports none rather than its first frame's.
TEST_F(MP3Files, TheBitrateComesFromTheFrames) {
  MAKE_FIXTURE(cbr, "cbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k", "{out}"}));
  MAKE_FIXTURE(mono, "mono.mp3",
               With(Sweep(2, 22050, 1), {"-c:a", "libmp3lame", "-b:a", "48k", "{out}"}));
  MAKE_FIXTURE(vbr, "vbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-q:a", "2", "{out}"}));
  const std::string cbrBytes = fixtures::ReadFile(cbr);
  // As a radio stream comes: frames only, from wherever the listener joined.
  const std::string joined = Frames(cbrBytes, 20);
  // A VBR stream joined mid-way shows the rate of the frame it joined on.
  const std::string vbrJoined = Frames(fixtures::ReadFile(vbr), 20);
  const int vbrFirst = ParseMP3Head(AsBytes(vbrJoined))->bitrate;
  struct Case {
    std::string bytes;
    bool seekable;
    int kbps;
  } cases[] = {
      {joined, false, 128},         {Frames(fixtures::ReadFile(mono), 1), false, 48},
      {vbrJoined, false, vbrFirst}, {cbrBytes, false, 0},
      {cbrBytes, true, 0},          {fixtures::ReadFile(vbr), false, 0},
  };
  for (const Case& c : cases) {
    auto mem = std::make_shared<testdecoder::Memory>(c.bytes);
    DecoderResult d = c.seekable ? OpenMP3Seekable(mem) : OpenMP3(mem);
    ASSERT_THAT(d, IsOk());
    auto* b = dynamic_cast<BitrateSource*>(d->get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Bitrate(), c.kbps) << c.bytes.size() << " bytes, seekable " << c.seekable;
  }
}

TEST_F(MP3Files, JoinsAfterJunkAndTags) {
  MAKE_FIXTURE(cbr, "cbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k", "{out}"}));
  std::string frames = Frames(fixtures::ReadFile(cbr), 1);  // without the Info frame
  DecoderResult ref = OpenMP3(std::make_shared<testdecoder::Memory>(frames));
  ASSERT_THAT(ref, IsOk());
  std::vector<float> want = fixtures::DecodeAll(Get(ref));
  ASSERT_GT(want.size(), 0u);

  // 100 bytes of junk holding a false sync pair whose next headers disagree.
  std::string junk(100, 'j');
  junk.replace(40, 4, "\xFF\xFB\x90\x64");
  std::string tag =
      std::string("ID3\x04\x00\x10", 6) + std::string("\x00\x00\x01\x00", 4);  // 128 + footer
  tag += std::string(128 + 10, 't');
  for (const std::string& prefix : {junk, tag, tag + junk}) {
    DecoderResult d = OpenMP3(std::make_shared<testdecoder::Memory>(prefix + frames));
    ASSERT_THAT(d, IsOk());
    std::vector<float> got = fixtures::DecodeAll(Get(d));
    EXPECT_EQ(got.size(), want.size());
    EXPECT_LT(fixtures::Compare(got, want, 2, 0).maxDiff, 1e-6);
  }
}

TEST_F(MP3Files, JoinFailures) {
  MAKE_FIXTURE(cbr, "cbr.mp3",
               With(Sweep(3, 44100, 2), {"-c:a", "libmp3lame", "-b:a", "128k", "{out}"}));
  MAKE_FIXTURE(low, "mpeg25.mp3",
               With(Sweep(1, 8000, 1), {"-c:a", "libmp3lame", "-b:a", "16k", "{out}"}));
  std::string frames = Frames(fixtures::ReadFile(cbr), 1);
  size_t two = 0;
  for (int i = 0; i < 2; ++i) two += ParseMP3Head(AsBytes(frames).subspan(two))->frameLen;

  auto open = [](std::string bytes) {
    return OpenMP3(std::make_shared<testdecoder::Memory>(std::move(bytes)));
  };
  // Exactly two whole frames join; a stray byte after them does not.
  EXPECT_THAT(open(frames.substr(0, two)), IsOk());
  EXPECT_THAT(open(frames.substr(0, two) + "x"),
              ErrorHasText("decode: no MP3 frame sync before the end of the stream"));
  // MPEG-2.5 never joins.
  EXPECT_THAT(open(fixtures::ReadFile(low)), ErrorIs(ErrNoSync));
  // No sync in the first 65,537 positions.
  EXPECT_THAT(open(std::string(70000, 'x') + frames),
              ErrorHasText("decode: no MP3 frame sync in 65536 bytes"));
  // A 3 MiB tag fails at once.
  std::string big = std::string("ID3\x04\x00\x00", 6) + std::string("\x01\x40\x00\x00", 4);
  EXPECT_THAT(open(big), ErrorHasText("decode: no MP3 frame sync: ID3v2 tag of 3145738 bytes"));
  // Read errors of the source come back unchanged.
  struct Failing : base::io::Reader {
    base::io::ReadResult Read(std::span<std::byte>) override {
      return {0, base::Error::New("net: reset")};
    }
  };
  EXPECT_THAT(OpenMP3(std::make_shared<Failing>()), ErrorHasText("net: reset"));
}

TEST_F(MP3Files, MidStreamJoinPlaysSilenceForTheReservoir) {
  MAKE_FIXTURE(vbr, "vbr.mp3",
               With(Sweep(4, 44100, 2), {"-c:a", "libmp3lame", "-q:a", "2", "{out}"}));
  std::string frames = Frames(fixtures::ReadFile(vbr), 1);
  DecoderResult whole = OpenMP3(std::make_shared<testdecoder::Memory>(frames));
  std::vector<float> all = fixtures::DecodeAll(Get(whole));
  // Cut the stream at the start of frame 40 (a reservoir is in use there).
  size_t at = 0;
  for (int i = 0; i < 40; ++i) at += ParseMP3Head(AsBytes(frames).subspan(at))->frameLen;
  DecoderResult cut = OpenMP3(std::make_shared<testdecoder::Memory>(frames.substr(at)));
  ASSERT_THAT(cut, IsOk());
  std::vector<float> got = fixtures::DecodeAll(Get(cut));
  ASSERT_EQ(got.size(), all.size() - 40 * 1152 * 2);
  // The leading frames whose reservoir reaches before the cut are silent
  // rather than garbage (at most 32); one frame later the audio agrees with
  // the uncut decode exactly.
  auto peak = [&](size_t f) {
    float p = 0;
    for (size_t i = f * 2304; i < (f + 1) * 2304; ++i) p = std::max(p, std::abs(got[i]));
    return p;
  };
  size_t silent = 0;
  while (silent < 40 && peak(silent) < 1e-6) ++silent;
  EXPECT_GE(silent, 1u);
  EXPECT_LE(silent, 32u);
  size_t from = (silent + 1) * 2304;
  fixtures::Match m = fixtures::Compare(std::span(got).subspan(from),
                                        std::span(all).subspan(40 * 2304 + from), 2, 0);
  EXPECT_LT(m.maxDiff, 1e-6);
}

TEST_F(MP3Files, RateChangeIsAFormatChange) {
  MAKE_FIXTURE(a, "rate44.mp3",
               With(Sweep(1, 44100, 2),
                    {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "{out}"}));
  MAKE_FIXTURE(b, "rate48.mp3",
               With(Sweep(1, 48000, 2),
                    {"-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "{out}"}));
  std::string first = Frames(fixtures::ReadFile(a)), second = Frames(fixtures::ReadFile(b));
  DecoderResult d = OpenMP3(std::make_shared<testdecoder::Memory>(first + second));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(Get(d).Format().SampleRate, 44100);
  std::vector<float> buf(4096);
  size_t before = 0;
  base::io::ReadResult r;
  for (;;) {
    r = Get(d).Read(buf);
    if (r.err) break;
    before += r.n;
  }
  EXPECT_EQ(r.err.Id(), &ErrFormatChanged);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(Get(d).Format().SampleRate, 48000);
  EXPECT_NEAR(double(before) / 2, 44100, 2 * 1152);
  std::vector<float> rest = fixtures::DecodeAll(Get(d));
  EXPECT_NEAR(double(rest.size()) / 2, 48000, 3 * 1152);
}

TEST(MP3Panic, ContainedWithTheHook) {
  struct Throwing : base::io::Reader {
    base::io::ReadResult Read(std::span<std::byte>) override {
      throw std::length_error("vector too long");
    }
  };
  std::vector<std::string> heard;
  SetPanicHook([&](std::string_view c, const std::exception_ptr& v, std::string_view stack) {
    heard.push_back(std::string(c) + "|" + PanicText(v) + "|" + (stack.empty() ? "" : "stack"));
  });
  DecoderResult d = OpenMP3(std::make_shared<Throwing>());
  SetPanicHook(nullptr);
  EXPECT_THAT(d, ErrorIs(ErrCorrupt));
  EXPECT_THAT(d, ErrorHasText("decode: corrupt MP3 data: vector too long"));
  EXPECT_THAT(heard, ::testing::ElementsAre("decode.mp3|vector too long|stack"));
  // Without a hook it is contained all the same.
  EXPECT_THAT(OpenMP3(std::make_shared<Throwing>()), ErrorIs(ErrCorrupt));
}

}  // namespace
}  // namespace sonavel::decode
