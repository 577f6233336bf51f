#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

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

const std::string kHead128 = "\xFF\xFB\x90\x64";  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, stereo

std::string BE32s(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string BE16s(uint32_t v) { return {char(v >> 8), char(v)}; }

// One 417-byte frame whose body after the 32 bytes of side information is `body`.
std::string Frame(const std::string& body = "") {
  std::string f = kHead128 + std::string(32, '\0') + body;
  f.resize(417, '\0');
  return f;
}
std::string Repeat(const std::string& f, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += f;
  return out;
}

base::Result<MP3Index> Index(const std::string& file, int64_t size) {
  testdecoder::Memory m(file);
  return ReadMP3Index(m, size);
}

TEST(MP3Index, ConstantBitrateEstimate) {
  std::string file = Repeat(Frame(), 100);
  auto ix = Index(file, static_cast<int64_t>(file.size()));
  ASSERT_THAT(ix, IsOk());
  EXPECT_EQ(ix->dataStart, 0);
  EXPECT_EQ(ix->frames, int64_t(file.size()) * 44100 * 8 / 128000);
  EXPECT_EQ(ix->Offset(ix->frames / 2), 128000 * (ix->frames / 2) / 8 / 44100);
  EXPECT_NEAR(double(ix->Offset(ix->frames / 2)), file.size() / 2.0, 417);
  EXPECT_EQ(ix->Offset(0), 0);
}

TEST(MP3Index, XingTableOfContents) {
  std::string toc(100, '\0');
  for (int i = 0; i < 100; ++i) toc[i] = char(i * 2);  // 0 … 198
  std::string xing = "Xing" + BE32s(0x7) + BE32s(1000) + BE32s(400000) + toc;
  std::string tag = std::string("ID3\x03\x00\x00", 6) + std::string("\x00\x00\x01\x00", 4) +
                    std::string(128, 't');
  std::string file = tag + Frame(xing) + Repeat(Frame(), 20);
  auto ix = Index(file, 1'000'000);
  ASSERT_THAT(ix, IsOk());
  EXPECT_EQ(ix->dataStart, 138);
  EXPECT_EQ(ix->audioStart, 138 + 417);
  EXPECT_EQ(ix->frames, 1000 * 1152);
  EXPECT_EQ(ix->bytes, 400000);
  // 50 % maps through entries 50 and 51 (100 and 102).
  int64_t half = ix->frames / 2;
  EXPECT_EQ(ix->Offset(half), 138 + int64_t(100.0 / 256 * 400000));
  // 50.5 %: halfway between them.
  EXPECT_EQ(ix->Offset(ix->frames * 505 / 1000), 138 + int64_t(101.0 / 256 * 400000));
  // The last percent interpolates towards 256.
  EXPECT_EQ(ix->Offset(ix->frames * 995 / 1000), 138 + int64_t((198 + 0.5 * 58) / 256 * 400000));
}

TEST(MP3Index, InfoWithoutTableIsLinear) {
  std::string info = "Info" + BE32s(0x3) + BE32s(500) + BE32s(200417);
  std::string file = Frame(info) + Repeat(Frame(), 20);
  auto ix = Index(file, 300000);
  ASSERT_THAT(ix, IsOk());
  EXPECT_EQ(ix->frames, 500 * 1152);
  EXPECT_TRUE(ix->toc.empty());
  // Linear over the bytes after the header frame.
  EXPECT_EQ(ix->Offset(250 * 1152), 417 + 250 * 1152 * int64_t(200000) / (500 * 1152));
}

TEST(MP3Index, VBRITable) {
  // Version, delay, quality, bytes, frames, 3 entries, scale 2, 2-byte entries, 10 frames each.
  std::string vbri = std::string("VBRI") + BE16s(1) + BE16s(0) + BE16s(75) + BE32s(6000) +
                     BE32s(30) + BE16s(3) + BE16s(2) + BE16s(2) + BE16s(10) + BE16s(1000) +
                     BE16s(500) + BE16s(1500);
  std::string f = kHead128 + std::string(32, '\0') + vbri;
  f.resize(417, '\0');
  std::string file = f + Repeat(Frame(), 20);
  auto ix = Index(file, 100000);
  ASSERT_THAT(ix, IsOk());
  EXPECT_EQ(ix->frames, 30 * 1152);
  EXPECT_EQ(ix->perEntry, 10 * 1152);
  EXPECT_THAT(ix->vbri, ::testing::ElementsAre(2000, 1000, 3000));
  EXPECT_EQ(ix->audioStart, 417);
  // 1.5 segments: halfway into the second.
  EXPECT_EQ(ix->Offset(15 * 1152), 2000 + 500);
  EXPECT_EQ(ix->Offset(30 * 1152), 6000);
}

TEST(MP3Index, HeadFailures) {
  // A tag with the footer flag: the frames start 10 bytes later.
  std::string tag = std::string("ID3\x04\x00\x10", 6) + std::string("\x00\x00\x01\x00", 4) +
                    std::string(138, 't');
  auto ix = Index(tag + Repeat(Frame(), 5), -1);
  ASSERT_THAT(ix, IsOk());
  EXPECT_EQ(ix->dataStart, 148);
  EXPECT_EQ(ix->frames, -1);  // no size, no header
  // Junk beyond the 8 KiB window.
  EXPECT_THAT(Index(std::string(8189, 'x') + Repeat(Frame(), 5), -1), ErrorIs(ErrNoHeadFrame));
  EXPECT_THAT(Index(std::string(8189, 'x') + Repeat(Frame(), 5), -1),
              ErrorHasText("decode: no MP3 frame in the file head"));
  EXPECT_THAT(Index("ID3", 3), ErrorIs(base::io::ErrUnexpectedEOF));
}

std::vector<std::string> Sweep(double seconds) {
  return {"ffmpeg",
          "-v",
          "error",
          "-y",
          "-f",
          "lavfi",
          "-i",
          fmt::format("aevalsrc=0.5*sin(2*PI*(440*t+110*t*t/{})):s=44100:d={}", seconds, seconds),
          "-ac",
          "2"};
}
std::vector<std::string> With(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
FrameSeeker* Seeker(DecoderResult& d) { return dynamic_cast<FrameSeeker*>(d->get()); }

// Where a short decode after a seek really lies in the whole decode,
// relative to `target`: the best match of its first 512 frames within
// ±0.4 s (the test signal is a sweep, so only one place matches).
int Landing(std::span<const float> part, std::span<const float> all, int64_t target) {
  constexpr int kRange = 17640;
  int64_t from = std::max<int64_t>(0, target - kRange);
  std::span<const float> want = all.subspan(
      static_cast<size_t>(from) * 2,
      std::min<size_t>(all.size() - static_cast<size_t>(from) * 2, 2 * (2 * kRange + 512)));
  // want[i] against part[i + lag]: the part starts at from - lag.
  fixtures::Match m = fixtures::Compare(part.first(1024), want, 2, 2 * kRange);
  EXPECT_GT(m.snrDb, 20);
  return static_cast<int>(from - m.lag - target);
}

TEST(MP3Episode, SeeksByTheIndex) {
  MAKE_FIXTURE(vbr, "episode-vbr.mp3",
               With(Sweep(20), {"-c:a", "libmp3lame", "-q:a", "4", "{out}"}));
  MAKE_FIXTURE(cbr, "episode-cbr.mp3",
               With(Sweep(20), {"-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0", "{out}"}));
  for (const auto& file : {vbr, cbr}) {
    std::string bytes = fixtures::ReadFile(file);
    auto mem = fixtures::MemoryOf(file);
    DecoderResult d = NewMP3Episode(mem, static_cast<int64_t>(bytes.size()));
    ASSERT_THAT(d, IsOk());
    std::vector<float> all = fixtures::DecodeAll(**d);
    std::vector<float> want = fixtures::FFmpegDecode(file, {"-flags2", "+skip_manual"});
    EXPECT_EQ(all.size(), want.size()) << file;
    EXPECT_GT(fixtures::Compare(all, want, 2, 0).snrDb, 60) << file;
    // The Xing count (VBR), or the constant-bitrate estimate, within a frame.
    EXPECT_NEAR(double(Seeker(d)->Frames()), double(all.size() / 2), 1152 * 1.5) << file;

    for (int64_t target : {int64_t(44100 * 10), int64_t(44100 * 3), int64_t(44100 * 17)}) {
      ASSERT_THAT(Seeker(d)->SeekFrame(target), IsOk());
      EXPECT_EQ(Seeker(d)->Position(), target);
      std::vector<float> part = fixtures::DecodeFrames(**d, 4096);
      // Nominal: within 2 % of the length for the VBR table, a frame for CBR.
      int off = Landing(part, all, target);
      EXPECT_LE(std::abs(off), file == vbr ? 44100 * 20 / 50 : 1152) << file << " " << target;
      EXPECT_EQ(Seeker(d)->Position(), target + 4096);
    }
    // The end without reopening; Close leaves the source open.
    ASSERT_THAT(Seeker(d)->SeekFrame(Seeker(d)->Frames() + 5), IsOk());
    std::vector<float> buf(16);
    EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
    EXPECT_THAT((*d)->Close(), IsOk());
    EXPECT_EQ(mem->closes, 0);
  }
}

TEST(MP3Episode, HandMadeVBRI) {
  MAKE_FIXTURE(cbr, "episode-cbr.mp3",
               With(Sweep(20), {"-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0", "{out}"}));
  std::string frames = fixtures::ReadFile(cbr);
  while (!ParseMP3Head(AsBytes(frames))) frames.erase(0, 1);
  // A VBRI frame in front, with a table of 10 segments of equal size.
  auto head = ParseMP3Head(AsBytes(frames));
  std::vector<size_t> starts;  // of every frame
  for (size_t at = 0; at + 4 <= frames.size();) {
    auto h = ParseMP3Head(AsBytes(frames).subspan(at));
    if (!h) break;
    starts.push_back(at);
    at += h->frameLen;
  }
  int64_t count = static_cast<int64_t>(starts.size());
  int64_t perSeg = count / 10;
  std::string vbri = std::string("VBRI") + BE16s(1) + BE16s(0) + BE16s(75) +
                     BE32s(static_cast<uint32_t>(frames.size())) +
                     BE32s(static_cast<uint32_t>(count)) + BE16s(10) + BE16s(1) + BE16s(4) +
                     BE16s(static_cast<uint32_t>(perSeg));
  for (int64_t i = 0; i < 10; ++i) {
    size_t end = i == 9 ? frames.size() : starts[static_cast<size_t>((i + 1) * perSeg)];
    vbri += BE32s(static_cast<uint32_t>(end - starts[static_cast<size_t>(i * perSeg)]));
  }
  std::string f = frames.substr(0, 4) + std::string(32, '\0') + vbri;
  f.resize(static_cast<size_t>(head->frameLen), '\0');
  std::string file = f + frames;
  ASSERT_TRUE(ParseMP3Head(AsBytes(file))->frameLen == head->frameLen);

  auto mem = std::make_shared<testdecoder::Memory>(file);
  DecoderResult d = NewMP3Episode(mem, static_cast<int64_t>(file.size()));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(Seeker(d)->Frames(), count * 1152);
  std::vector<float> all = fixtures::DecodeAll(**d);
  // The VBRI frame is handed to the frame decoder like any frame (one silent frame).
  EXPECT_EQ(all.size() / 2, static_cast<size_t>(count + 1) * 1152);
  int64_t target = 44100 * 12;
  ASSERT_THAT(Seeker(d)->SeekFrame(target), IsOk());
  std::vector<float> part = fixtures::DecodeFrames(**d, 4096);
  EXPECT_LE(std::abs(Landing(part, all, target + 1152)), 2 * 1152);
}

// A file whose bytes end before its head says: a seek past the audio that
// is there lands on the end, whether the size given at the open is the old
// one or the new; damage in the middle of a file stays an error.
TEST(MP3Episode, ASeekPastTheAudioThatIsThereLandsOnTheEnd) {
  MAKE_FIXTURE(vbr, "episode-vbr.mp3",
               With(Sweep(20), {"-c:a", "libmp3lame", "-q:a", "4", "{out}"}));
  MAKE_FIXTURE(cbr, "episode-cbr.mp3",
               With(Sweep(20), {"-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0", "{out}"}));
  const std::string whole = fixtures::ReadFile(vbr);
  const std::string plain = fixtures::ReadFile(cbr);
  // The constant-bitrate file with 60 % of its middle (about 144 KB, more
  // than the join searches) made zeros.
  std::string damaged = plain;
  std::fill(damaged.begin() + long(plain.size() / 5), damaged.begin() + long(plain.size() * 4 / 5),
            '\0');
  const int64_t wholeSize = static_cast<int64_t>(whole.size());
  const std::string cut = whole.substr(0, whole.size() * 2 / 5);
  auto ix = Index(whole, wholeSize);
  ASSERT_THAT(ix, IsOk());
  // The first frame whose audio lies past the cut, by the file's own index.
  int64_t atCut = 0;
  while (atCut < ix->frames && ix->Offset(atCut) < int64_t(cut.size())) atCut += ix->spf;
  ASSERT_LT(atCut, ix->frames);
  struct Case {
    std::string name, bytes;
    int64_t size;    // given at the open
    int64_t target;  // the seek's
    bool ends;       // the seek lands on the end, else it fails
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cut, old size, far past the cut", cut, wholeSize, ix->frames * 3 / 4, true},
           {"cut, new size, far past the cut", cut, int64_t(cut.size()), ix->frames * 3 / 4, true},
           // The pre-roll starts before the cut: the discarding meets the end.
           {"cut, old size, just past the cut", cut, wholeSize, atCut + 2 * ix->spf, true},
           {"whole, past its end", whole, wholeSize, ix->frames + 1000, true},
           {"damaged middle", damaged, int64_t(damaged.size()), 44100 * 6, false},
       }) {
    SCOPED_TRACE(c.name);
    DecoderResult d = NewMP3Episode(std::make_shared<testdecoder::Memory>(c.bytes), c.size);
    ASSERT_THAT(d, IsOk());
    const int64_t target = c.target;
    base::Error e = Seeker(d)->SeekFrame(target);
    if (!c.ends) {
      EXPECT_THAT(e, ErrorHasText("decode: no MP3 frame sync in 65536 bytes"));
      continue;
    }
    EXPECT_THAT(e, IsOk());
    if (e) continue;
    EXPECT_EQ(Seeker(d)->Position(), std::min(target, Seeker(d)->Frames()));
    std::vector<float> buf(4096);
    base::io::ReadResult r = (*d)->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::io::IsEOF(r.err)) << r.err.Text();
    // Back before the cut, it plays again.
    ASSERT_THAT(Seeker(d)->SeekFrame(44100), IsOk());
    EXPECT_GT(fixtures::DecodeFrames(**d, 4096).size(), 0u);
  }
}

TEST(MP3Episode, WithoutSizeCannotSeek) {
  MAKE_FIXTURE(cbr, "episode-cbr.mp3",
               With(Sweep(20), {"-c:a", "libmp3lame", "-b:a", "96k", "-write_xing", "0", "{out}"}));
  DecoderResult d = NewMP3Episode(fixtures::MemoryOf(cbr), -1);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(Seeker(d)->Frames(), -1);
  EXPECT_THAT(Seeker(d)->SeekFrame(1000), ErrorIs(ErrCannotSeek));
  EXPECT_GT(fixtures::DecodeAll(**d).size(), 44100u * 2 * 19);
}

}  // namespace
}  // namespace sonavel::decode
