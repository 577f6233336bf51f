#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "decode/formats.h"
#include "decode/ogg.h"
#include "decode/ogg_test_util.h"
#include "decode/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::Mapped;
using ::testing::HasSubstr;

// Fixtures: a sweep made by sox, encoded by oggenc (the format's own tool).
#define SWEEP_OGG(var, name, seconds, rate, channels)                                              \
  MAKE_FIXTURE(var##_wav, name ".wav",                                                             \
               {"sox", "-n", "-r", #rate, "-c", #channels, "-b", "16", "{out}", "synth", #seconds, \
                "sine", "300-3000", "gain", "-6"});                                                \
  MAKE_FIXTURE(var, name, {"oggenc", "-Q", "-q", "3", "-o", "{out}", var##_wav.string()})

FrameSeeker* Seeker(DecoderResult& d) { return dynamic_cast<FrameSeeker*>(d->get()); }

// A process that never meets a Vorbis stream never holds libavcodec (with
// the codec libraries it brings, megabytes of an idle player's memory); the
// first stream opens it and decodes as well as any later one.
TEST(VorbisFiles, TheCodecLibraryIsOpenedByTheFirstStream) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::vector<float> want = fixtures::FFmpegDecode(ogg);
  ASSERT_EQ(want.size(), 5u * 44100 * 2);
  // In a process of its own: other tests of this program open the library.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (Mapped("libavcodec")) {
          std::fputs("libavcodec mapped before any Vorbis stream\n", stderr);
          std::exit(1);
        }
        DecoderResult live = OpenVorbis(fixtures::MemoryOf(ogg));
        if (!live) {
          std::fprintf(stderr, "open: %s\n", live.error().Text().c_str());
          std::exit(2);
        }
        std::vector<float> got = fixtures::DecodeAll(**live);
        if (got.size() != want.size() || fixtures::Compare(got, want, 2, 0).snrDb <= 90) {
          std::fputs("the first stream decoded wrong\n", stderr);
          std::exit(3);
        }
        if (!Mapped("libavcodec")) {
          std::fputs("libavcodec not mapped after a Vorbis stream\n", stderr);
          std::exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(VorbisFiles, TrackAndLiveMatchTheReference) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::vector<float> want = fixtures::FFmpegDecode(ogg);
  ASSERT_EQ(want.size(), 5u * 44100 * 2);  // oggenc's granules: exactly the input

  std::string bytes = fixtures::ReadFile(ogg);
  DecoderResult track = NewVorbisTrack(fixtures::MemoryOf(ogg), static_cast<int64_t>(bytes.size()));
  ASSERT_THAT(track, IsOk());
  EXPECT_EQ((*track)->Format(), (Format{44100, 2}));
  EXPECT_EQ(Seeker(track)->Frames(), 5 * 44100);
  std::vector<float> got = fixtures::DecodeAll(**track, 999);
  EXPECT_EQ(got.size(), want.size());  // end trimming by the last granule
  fixtures::Match m = fixtures::Compare(got, want, 2, 0);
  EXPECT_GT(m.snrDb, 90);  // our Ogg reading against ffmpeg's own

  DecoderResult live = OpenVorbis(fixtures::MemoryOf(ogg));
  ASSERT_THAT(live, IsOk());
  std::vector<float> heard = fixtures::DecodeAll(**live);
  EXPECT_EQ(heard.size(), want.size());
  EXPECT_GT(fixtures::Compare(heard, want, 2, 0).snrDb, 90);

  // The registry's seekable opener owns the source.
  auto mem = fixtures::MemoryOf(ogg);
  DecoderResult owned = DefaultDecoders().OpenSeekable("vorbis", mem);
  ASSERT_THAT(owned, IsOk());
  EXPECT_EQ(Seeker(owned)->Frames(), 5 * 44100);
  EXPECT_THAT((*owned)->Close(), IsOk());
  EXPECT_EQ(mem->closes, 1);
}

TEST(VorbisFiles, SeekIsSampleExact) {
  SWEEP_OGG(ogg, "sweep30.ogg", 30, 44100, 2);
  std::string bytes = fixtures::ReadFile(ogg);
  DecoderResult d = NewVorbisTrack(fixtures::MemoryOf(ogg), static_cast<int64_t>(bytes.size()));
  ASSERT_THAT(d, IsOk());
  std::vector<float> all = fixtures::DecodeAll(**d);
  ASSERT_EQ(all.size(), 30u * 44100 * 2);
  FrameSeeker* s = Seeker(d);
  for (int64_t target :
       {int64_t(100000), int64_t(1), int64_t(1234567), int64_t(30 * 44100 - 100)}) {
    ASSERT_THAT(s->SeekFrame(target), IsOk());
    std::vector<float> part = fixtures::DecodeFrames(**d, 3000);
    EXPECT_EQ(s->Position(), target + static_cast<int64_t>(part.size() / 2));
    size_t n = std::min(part.size(), all.size() - static_cast<size_t>(target) * 2);
    ASSERT_EQ(part.size(), n) << target;
    EXPECT_LT(
        fixtures::Compare(part, std::span(all).subspan(static_cast<size_t>(target) * 2, n), 2, 0)
            .maxDiff,
        1e-6)
        << target;
  }
  ASSERT_THAT(s->SeekFrame(s->Frames()), IsOk());
  std::vector<float> buf(64);
  EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
  EXPECT_EQ(s->Position(), s->Frames());
  ASSERT_THAT(s->SeekFrame(0), IsOk());
  std::vector<float> head = fixtures::DecodeFrames(**d, 5000);
  EXPECT_LT(fixtures::Compare(head, std::span(all).first(10000), 2, 0).maxDiff, 1e-6);
}

// Both decoders place samples by the granules: a stream that starts early
// drops its leading frames, and a lost page is played over.
TEST(VorbisFiles, StartTrimmingAndLostPages) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::string bytes = fixtures::ReadFile(ogg);
  std::vector<oggtest::Page> pages = oggtest::Parse(bytes);
  DecoderResult ref = NewVorbisTrack(fixtures::MemoryOf(ogg), static_cast<int64_t>(bytes.size()));
  std::vector<float> all = fixtures::DecodeAll(**ref);

  std::vector<oggtest::Page> early = pages;
  for (oggtest::Page& p : early) {
    if (p.granule > 0) p.granule -= 1000;
  }
  std::vector<oggtest::Page> gap = pages;
  size_t lost = gap.size() / 2;
  int64_t lostFrames = gap[lost].granule - gap[lost - 1].granule;
  gap.erase(gap.begin() + static_cast<std::ptrdiff_t>(lost));

  for (bool track : {true, false}) {
    SCOPED_TRACE(track ? "track" : "live");
    auto open = [&](const std::string& file) {
      auto mem = std::make_shared<testdecoder::Memory>(file);
      return track ? NewVorbisTrack(mem, static_cast<int64_t>(file.size())) : OpenVorbis(mem);
    };
    // Every granule 1000 lower: the first 1000 decoded frames are dropped.
    DecoderResult d = open(oggtest::Write(early));
    ASSERT_THAT(d, IsOk());
    if (track) {
      EXPECT_EQ(Seeker(d)->Frames(), 5 * 44100 - 1000);
    }
    std::vector<float> got = fixtures::DecodeAll(**d);
    ASSERT_EQ(got.size(), all.size() - 2000);
    EXPECT_LT(fixtures::Compare(got, std::span(all).subspan(2000), 2, 0).maxDiff, 1e-6);

    // A page lost in the middle: a short gap, then the position follows the
    // next granule and the samples are the right ones again.
    d = open(oggtest::Write(gap));
    ASSERT_THAT(d, IsOk());
    got = fixtures::DecodeAll(**d);
    if (track) {
      EXPECT_EQ(Seeker(d)->Position(), 5 * 44100);
    }
    EXPECT_LT(got.size() / 2, all.size() / 2 - static_cast<size_t>(lostFrames) + 1);
    EXPECT_GT(got.size() / 2, all.size() / 2 - static_cast<size_t>(lostFrames) - 8192);
    // The last second is where it belongs.
    EXPECT_LT(
        fixtures::Compare(std::span(got).last(88200), std::span(all).last(88200), 2, 0).maxDiff,
        1e-6);
  }
}

TEST(VorbisFiles, MultiplexedTailCannotSeek) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::string bytes = fixtures::ReadFile(ogg);
  std::string other = oggtest::Write(oggtest::Paginate(4242, 0, {"other stream"}, 0x02, 0));
  std::string file = bytes + other;
  DecoderResult d = NewVorbisTrack(std::make_shared<testdecoder::Memory>(file),
                                   static_cast<int64_t>(file.size()));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(Seeker(d)->Frames(), -1);
  EXPECT_THAT(Seeker(d)->SeekFrame(10), ErrorIs(ErrCannotSeek));
  EXPECT_GE(fixtures::DecodeAll(**d).size(), 5u * 44100 * 2);
}

TEST(VorbisFiles, HugeCommentNeverReachesTheDecoder) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::string bytes = fixtures::ReadFile(ogg);
  std::vector<oggtest::Page> pages = oggtest::Parse(bytes);
  // Pages 1… up to the one that ends the setup packet hold comment and setup.
  std::string packets;
  size_t headerPages = 1;
  std::vector<std::string> pkts;
  std::string cur;
  for (; headerPages < pages.size() && pkts.size() < 2; ++headerPages) {
    size_t at = 0;
    for (uint8_t l : pages[headerPages].lacing) {
      cur += pages[headerPages].body.substr(at, l);
      at += l;
      if (l < 255) pkts.push_back(std::move(cur)), cur.clear();
    }
  }
  ASSERT_EQ(pkts.size(), 2u);
  // A comment packet of 6 MiB that would not even parse as a comment.
  std::string comment = "\x03vorbis" + std::string(6 << 20, '\xff');
  std::vector<oggtest::Page> rebuilt = {pages[0]};
  std::vector<oggtest::Page> hdr = oggtest::Paginate(pages[0].serial, 1, {comment, pkts[1]}, 0, 0);
  rebuilt.insert(rebuilt.end(), hdr.begin(), hdr.end());
  uint32_t seq = static_cast<uint32_t>(rebuilt.size());
  for (size_t i = headerPages; i < pages.size(); ++i) {
    rebuilt.push_back(pages[i]);
    rebuilt.back().seq = seq++;
  }
  std::string file = oggtest::Write(rebuilt);
  DecoderResult d = NewVorbisTrack(std::make_shared<testdecoder::Memory>(file),
                                   static_cast<int64_t>(file.size()));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 5u * 44100 * 2);
}

TEST(VorbisFiles, ChainedLinksChangeFormat) {
  SWEEP_OGG(a, "chain-a.ogg", 2, 44100, 2);
  SWEEP_OGG(b, "chain-b.ogg", 2, 22050, 1);
  std::string chain = fixtures::ReadFile(a) + fixtures::ReadFile(b);
  DecoderResult d = OpenVorbis(std::make_shared<testdecoder::Memory>(chain));
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ((*d)->Format(), (Format{44100, 2}));
  std::vector<float> buf(4096);
  size_t first = 0;
  base::io::ReadResult r;
  while (!(r = (*d)->Read(buf)).err) first += r.n;
  EXPECT_EQ(r.err.Id(), &ErrFormatChanged);
  EXPECT_EQ(first, 2u * 44100 * 2);
  EXPECT_EQ((*d)->Format(), (Format{22050, 1}));
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 2u * 22050);
}

// Three channels coded in the stream's own order (raw input: the encoder
// keeps it): both decoders give them in that order, whatever order the
// packet decoder keeps its planes in. ffmpeg's own output puts the centre
// (the stream's second channel) last.
TEST(VorbisFiles, ChannelsStayInTheStreamsOrder) {
  MAKE_FIXTURE(raw, "three.raw", {"sox", "-n",     "-r",   "44100", "-c",    "3",     "-b", "16",
                                  "-e",  "signed", "-t",   "raw",   "{out}", "synth", "2",  "sine",
                                  "300", "sine",   "1000", "sine",  "3000",  "gain",  "-6"});
  MAKE_FIXTURE(ogg, "three.ogg",
               {"oggenc", "-Q", "-r", "-B", "16", "-C", "3", "-R", "44100", "-q", "4", "-o",
                "{out}", raw.string()});
  std::vector<float> ff = fixtures::FFmpegDecode(ogg);
  ASSERT_EQ(ff.size(), 2u * 44100 * 3);
  std::vector<float> want(ff.size());
  for (size_t i = 0; i < ff.size(); i += 3) {
    want[i] = ff[i];
    want[i + 1] = ff[i + 2];
    want[i + 2] = ff[i + 1];
  }
  std::string bytes = fixtures::ReadFile(ogg);
  DecoderResult track = NewVorbisTrack(fixtures::MemoryOf(ogg), static_cast<int64_t>(bytes.size()));
  ASSERT_THAT(track, IsOk());
  DecoderResult live = OpenVorbis(fixtures::MemoryOf(ogg));
  ASSERT_THAT(live, IsOk());
  for (DecoderResult* d : {&track, &live}) {
    std::vector<float> got = fixtures::DecodeAll(***d);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(fixtures::Compare(got, want, 3, 0).maxDiff, 1e-6);
    // The first channel is the 300 Hz tone of the input's first channel.
    std::vector<float> first;
    for (size_t i = 0; i < got.size(); i += 3) first.push_back(got[i]);
    EXPECT_GT(fixtures::Compare(first, fixtures::Sine(44100, 1, 88200, 300, 0.5), 1, 0).snrDb, 20);
  }
}

// A damaged audio packet does not end a live stream: it is played over.
TEST(VorbisFiles, LiveStreamPlaysOverADamagedPacket) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::vector<oggtest::Page> pages = oggtest::Parse(fixtures::ReadFile(ogg));
  std::vector<float> all = fixtures::DecodeAll(**OpenVorbis(fixtures::MemoryOf(ogg)));
  ASSERT_EQ(all.size(), 5u * 44100 * 2);
  // The first audio page's first packet damaged in its mode and window bits.
  size_t audio = 0;
  while (audio < pages.size() && pages[audio].granule <= 0) ++audio;
  ASSERT_LT(audio, pages.size());
  pages[audio].body[0] = static_cast<char>(0xfe);
  DecoderResult d = OpenVorbis(std::make_shared<testdecoder::Memory>(oggtest::Write(pages)));
  ASSERT_THAT(d, IsOk());
  std::vector<float> got = fixtures::DecodeAll(**d);
  EXPECT_GT(got.size(), all.size() - 2u * 8192);
  EXPECT_LT(fixtures::Compare(std::span(got).last(88200), std::span(all).last(88200), 2, 0).maxDiff,
            1e-6);
}

// A station whose encoder restarts: a new link begins while the last one
// never ended. Its headers are read and its format announced before its
// samples, as after a link that ended.
TEST(VorbisFiles, LiveLinkReplacedMidStream) {
  SWEEP_OGG(a, "chain-a.ogg", 2, 44100, 2);
  SWEEP_OGG(b, "chain-b.ogg", 2, 22050, 1);
  std::vector<oggtest::Page> first = oggtest::Parse(fixtures::ReadFile(a));
  std::vector<oggtest::Page> second = oggtest::Parse(fixtures::ReadFile(b));
  ASSERT_GE(first.size(), 4u);
  first.resize(first.size() - 1);  // the last page, with the end flag, never comes
  for (oggtest::Page& p : second) p.serial = first[0].serial + 1;
  first.insert(first.end(), second.begin(), second.end());
  std::string stream = oggtest::Write(first);
  DecoderResult d = OpenVorbis(std::make_shared<testdecoder::Memory>(stream));
  ASSERT_THAT(d, IsOk());
  std::vector<float> buf(4096);
  size_t heard = 0;
  base::io::ReadResult r;
  while (!(r = (*d)->Read(buf)).err) heard += r.n;
  EXPECT_EQ(r.err.Id(), &ErrFormatChanged);
  EXPECT_GT(heard, 0u);
  EXPECT_LT(heard, 2u * 44100 * 2);
  EXPECT_EQ((*d)->Format(), (Format{22050, 1}));
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 2u * 22050);
}

TEST(VorbisFiles, DamagedHeadersFailCleanly) {
  SWEEP_OGG(ogg, "sweep5.ogg", 5, 44100, 2);
  std::string bytes = fixtures::ReadFile(ogg);
  // Not Ogg at all.
  EXPECT_THAT(OpenVorbis(std::make_shared<testdecoder::Memory>(std::string(5000, 'x'))),
              ErrorIs(ErrCorrupt));
  EXPECT_THAT(NewVorbisTrack(std::make_shared<testdecoder::Memory>(std::string(5000, 'x')), 5000),
              ErrorHasText("decode: corrupt Vorbis data: missing header"));
  // The first page is not a stream's first page.
  std::vector<oggtest::Page> pages = oggtest::Parse(bytes);
  pages[0].flags = 0;
  std::string noFirst = oggtest::Write(pages);
  EXPECT_THAT(NewVorbisTrack(std::make_shared<testdecoder::Memory>(noFirst),
                             static_cast<int64_t>(noFirst.size())),
              ErrorHasText("decode: corrupt Vorbis data: no first page"));
  // An identification header with a bad rate, for both decoders.
  pages = oggtest::Parse(bytes);
  pages[0].body[12] = 1;
  pages[0].body[13] = 0;
  pages[0].body[14] = 0;
  std::string badRate = oggtest::Write(pages);
  EXPECT_THAT(OpenVorbis(std::make_shared<testdecoder::Memory>(badRate)),
              ErrorHasText(HasSubstr("bad Vorbis header: sample rate 1")));
  EXPECT_THAT(NewVorbisTrack(std::make_shared<testdecoder::Memory>(badRate),
                             static_cast<int64_t>(badRate.size())),
              ErrorIs(ErrBadVorbisHeader));
}

}  // namespace
}  // namespace sonavel::decode
