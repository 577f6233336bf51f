/*
 * Checks which opener the registry picks and which error comes out, using in-memory sources and
 * fake openers instead of audio files. The sources count their closes and the fakes log their
 * calls, so ownership and routing show up as plain values. The adapter is driven by a decoder that
 * plays back a scripted list of errors, one per read.
 */
#include "decode/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "decode/test_decoder.h"
#include "testing/matchers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The samples are one ramp over the interleaved data from 0 to just under 1: 10 stereo frames make
// 20 samples, 0, 0.05 and so on up to 0.95.
std::shared_ptr<testdecoder::Memory> Tone(Format f, size_t frames) {
  std::vector<float> s(frames * f.Channels);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / static_cast<float>(s.size());
  return std::make_shared<testdecoder::Memory>(testdecoder::Encode(f, s));
}

TEST(Decoders, UnknownCodecIsMissing) {
  Decoders reg = DefaultDecoders();
  for (const char* codec : {"aac", "opus", ""}) {
    DecoderResult d = reg.Open(codec, Tone({44100, 2}, 10));
    EXPECT_THAT(d, ErrorIs(ErrCodecMissing));
    EXPECT_THAT(d, ErrorHasText(EndsWith(std::string(": ") + codec)));
  }
  EXPECT_FALSE(reg.Has("aac"));  // the system's AAC decoder is registered by the pipeline
}

TEST(Decoders, OpenersAndTheSeekableFallback) {
  Decoders reg;
  // "spcm" has both kinds of opener and "live-only" just the live one, so the same OpenSeekable
  // call below takes either path.
  reg.Register("spcm", testdecoder::Open);
  reg.RegisterSeekable("spcm", testdecoder::OpenSeekable);
  reg.Register("live-only", testdecoder::Open);
  EXPECT_TRUE(reg.Has("spcm"));

  auto src = Tone({44100, 2}, 1000);
  DecoderResult d = reg.OpenSeekable("spcm", src);
  ASSERT_TRUE(d.has_value());
  auto* fs = dynamic_cast<FrameSeeker*>(d->get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->Frames(), 1000);
  EXPECT_THAT((*d)->Close(), ::sonavel::testing::IsOk());
  EXPECT_EQ(src->closes, 1);  // the seekable decoder owns its source

  // No seekable opener: the live one over the same source, which it neither
  // seeks nor closes.
  auto src2 = Tone({44100, 2}, 1000);
  // Replacing d destroys the first decoder, so fs, which only borrowed it, must not be used from
  // here on.
  d = reg.OpenSeekable("live-only", src2);
  ASSERT_TRUE(d.has_value());
  auto* seeker = dynamic_cast<FrameSeeker*>(d->get());
  ASSERT_NE(seeker, nullptr);       // the test decoder type always offers it …
  EXPECT_EQ(seeker->Frames(), -1);  // … but a live one knows no length
  EXPECT_THAT(seeker->SeekFrame(10), ErrorIs(ErrCannotSeek));
  base::Ignore((*d)->Close());
  EXPECT_EQ(src2->closes, 0);

  // The opener was found but refused the bytes, so its own ErrCorrupt comes through rather than a
  // missing codec.
  EXPECT_THAT(reg.Open("spcm", std::make_shared<testdecoder::Memory>("RIFF....")),
              ErrorIs(ErrCorrupt));
}

TEST(Decoders, OpenTrackByContainer) {
  Decoders reg;
  std::vector<std::string> calls;
  TrackOpeners t;
  t.mp3 = [&](std::shared_ptr<base::io::ReadSeeker> s, int64_t size) -> DecoderResult {
    // Reads from the start even when the source was elsewhere.
    std::byte b[4];
    base::io::ReadResult r = s->Read(b);
    // One string holds the first bytes read and the size passed on, so a single comparison checks
    // both.
    calls.push_back("mp3:" + std::string(reinterpret_cast<char*>(b), r.n) + ":" +
                    std::to_string(size));
    return testdecoder::Open(
        std::make_shared<testdecoder::Memory>(testdecoder::Encode({8000, 1}, {})));
  };
  t.mp4aac = [&](std::shared_ptr<base::io::ReadSeeker> s, int64_t, OpenFunc aac) -> DecoderResult {
    calls.push_back("mp4");
    return aac(s);  // frames decoded through the registry's "aac" entry
  };
  t.adts = t.mp4aac;
  reg.SetTrackOpeners(t);

  auto src = Tone({44100, 2}, 10);
  // Moves off the start so that "SPCM", the first four bytes, can be logged only if OpenTrack
  // seeks back to 0.
  ASSERT_TRUE(src->Seek(7, base::io::Whence::kStart).has_value());
  EXPECT_TRUE(reg.OpenTrack("mp3", src, 90).has_value());
  EXPECT_EQ(calls.back(), "mp3:SPCM:90");

  // Both container openers are set, but without an "aac" entry OpenTrack refuses before calling
  // them.
  EXPECT_THAT(reg.OpenTrack("mp4-aac", src, 90), ErrorIs(ErrCodecMissing));
  EXPECT_THAT(reg.OpenTrack("aac", src, 90), ErrorIs(ErrCodecMissing));
  EXPECT_THAT(reg.OpenTrack("wav", src, 90), ErrorIs(ErrCodecMissing));  // not provided
  EXPECT_THAT(reg.OpenTrack("ogg", src, 90), ErrorHasText("decode: codec_missing: ogg"));

  int aacOpens = 0;
  reg.Register("aac", [&](std::shared_ptr<base::io::Reader> r) {
    ++aacOpens;
    return testdecoder::Open(std::move(r));
  });
  // The mp3 opener left the source 4 bytes in, and OpenTrack does not rewind for "mp4-aac", so the
  // test decoder would miss the first bytes.
  ASSERT_TRUE(src->Seek(0, base::io::Whence::kStart).has_value());
  EXPECT_TRUE(reg.OpenTrack("mp4-aac", src, 90).has_value());
  EXPECT_EQ(aacOpens, 1);
}

// A decoder written against another component's error values.
const base::ErrorId kForeignFormat{"platform: format changed"};
const base::ErrorId kForeignMissing{"codec_missing"};
struct ForeignFormat {
  int rate, channels;
};
// Not a PCMDecoder: AdaptOpen needs just Read, Format and Close of these shapes. Each Read takes
// the front of errors, which must not be empty, so a test may read no more often than it has
// scripted entries.
class Foreign {
 public:
  std::vector<base::Error> errors;
  ForeignFormat f{44100, 2};
  base::io::ReadResult Read(std::span<float> buf) {
    base::Error e = errors.front();
    errors.erase(errors.begin());
    // The format switches in the same call that reports it, so Format is already new when the
    // caller sees the error.
    if (base::Is(e, kForeignFormat)) f = {48000, 1};
    return {buf.size() > 2 ? 2u : 0u, e};
  }
  ForeignFormat Format() const { return f; }
  base::Error Close() { return base::Error::New("foreign: closed"); }
};

TEST(AdaptOpen, MapsTheForeignErrors) {
  std::vector<base::Error> script = {base::Errorf("gst: {}", kForeignFormat), base::Error(),
                                     base::Errorf("wrapped: {}", base::io::ErrEOF),
                                     base::io::EOFError()};
  std::function<base::Result<std::unique_ptr<Foreign>>(std::shared_ptr<base::io::Reader>)> open =
      [&](std::shared_ptr<base::io::Reader>) -> base::Result<std::unique_ptr<Foreign>> {
    auto f = std::make_unique<Foreign>();
    f->errors = script;
    return f;
  };
  std::function<Format(const ForeignFormat&)> conv = [](const ForeignFormat& f) {
    return Format{f.rate, f.channels};
  };
  OpenFunc o = AdaptOpen<Foreign, ForeignFormat>(open, conv, {&kForeignFormat, &kForeignMissing});
  DecoderResult d = o(nullptr);
  ASSERT_TRUE(d.has_value());
  std::vector<float> buf(8);
  EXPECT_EQ((*d)->Format(), (Format{44100, 2}));

  base::io::ReadResult r = (*d)->Read(buf);
  EXPECT_EQ(r.err.Id(), &ErrFormatChanged);  // the contract's value itself, not a wrapper
  // The adapter converts the format anew on each call, so the change shows.
  EXPECT_EQ((*d)->Format(), (Format{48000, 1}));
  EXPECT_FALSE((*d)->Read(buf).err);
  r = (*d)->Read(buf);  // a wrapped end-of-file is not the end
  EXPECT_FALSE(base::io::IsEOF(r.err));
  EXPECT_THAT(r.err, ErrorHasText("wrapped: EOF"));
  EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
  EXPECT_THAT((*d)->Close(), ErrorHasText("foreign: closed"));

  // A missing component, at open time: both errors stay testable.
  std::function<base::Result<std::unique_ptr<Foreign>>(std::shared_ptr<base::io::Reader>)> fail =
      [](std::shared_ptr<base::io::Reader>) -> base::Result<std::unique_ptr<Foreign>> {
    return base::Errorf("{}: gstreamer aac", kForeignMissing);
  };
  DecoderResult m =
      AdaptOpen<Foreign, ForeignFormat>(fail, conv, {&kForeignFormat, &kForeignMissing})(nullptr);
  EXPECT_THAT(m, ErrorIs(ErrCodecMissing));
  EXPECT_THAT(m, ErrorIs(kForeignMissing));
  // The first codec_missing is from the text of ErrCodecMissing, the second is that of
  // kForeignMissing.
  EXPECT_THAT(m, ErrorHasText("decode: codec_missing: codec_missing: gstreamer aac"));
  // With both pointers null nothing is translated, so no "decode:" prefix appears.
  EXPECT_EQ(MapForeignError({}, base::Errorf("{}: x", kForeignMissing)).Text(), "codec_missing: x");
}

}  // namespace
}  // namespace sonavel::decode
