#include "audioout/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "audioout/fake_decoder_test.h"
#include "decode/test_decoder.h"
#include "testing/matchers.h"

namespace sonavel::audioout {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testing::Ramp;
using testing::ScriptDecoder;

// Polls `done` on real time, for at most a minute (only a broken pump
// takes that long; a loaded machine may take seconds).
template <class Pred>
bool Within(Pred done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
  return done();
}

// Waits (on real time, bounded) until the pump has queued `frames`.
void WaitBuffered(Source& s, int64_t frames) {
  Within([&] { return s.Buffered() >= frames; });
  ASSERT_GE(s.Buffered(), frames);
}

std::shared_ptr<Source> Live(ScriptDecoder*& d, diag::rtstats::Writer* stats = nullptr) {
  auto dec = std::make_unique<ScriptDecoder>(decode::Format{48000, 2});
  d = dec.get();
  return NewSource({.Gen = 3,
                    .Decoder = std::move(dec),
                    .Input = std::make_shared<testing::HangupInput>(d),
                    .Stats = stats});
}

TEST(Source, Sizes) {
  ScriptDecoder* d;
  auto s = Live(d);
  EXPECT_EQ(s->SampleRate(), 48000);
  EXPECT_EQ(s->Channels(), 2);
  EXPECT_EQ(s->Len(), -1);
  EXPECT_EQ(s->ContentFrames(), -1);
  EXPECT_THAT(s->SetPosition(10), ErrorIs(ErrCannotSeek));
  EXPECT_THAT(s->Close(), IsOk());
  EXPECT_EQ(d->closes, 1);
  EXPECT_THAT(s->Close(), IsOk());
  EXPECT_EQ(d->closes, 1);
}

// Waiting for the first audio is not an underrun; once audio has played, an
// empty queue is, once per read, and half a second of it in a row is a stall
// that the next full read clears.
TEST(Source, UnderrunsAndStalls) {
  diag::rtstats::Counters counters;
  ScriptDecoder* d;
  auto s = Live(d, &counters);
  std::vector<float> buf(2 * 1024, 1.0f);
  base::io::ReadResult r = s->Read(buf);
  EXPECT_EQ(r.n, buf.size());
  EXPECT_FALSE(r.err);
  for (float v : buf) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(s->Underruns(), 0u);

  d->Add({Ramp(1, 1024), {}});
  WaitBuffered(*s, 1024);
  EXPECT_EQ(s->Read(buf).n, buf.size());
  EXPECT_EQ(s->Underruns(), 0u);
  for (int i = 0; i < 23; ++i) s->Read(buf);  // 23 × 1024 silent frames
  EXPECT_EQ(s->Underruns(), 23u);
  EXPECT_FALSE(s->Stalled());
  s->Read(buf);  // 24576 in a row
  EXPECT_TRUE(s->Stalled());
  d->Add({Ramp(1, 1024), {}});
  WaitBuffered(*s, 1024);
  s->Read(buf);
  EXPECT_FALSE(s->Stalled());

  diag::rtstats::Totals t = counters.Load();
  EXPECT_EQ(t.Underruns, 24u);
  EXPECT_EQ(t.SilentFrames, 24u * 1024);
  EXPECT_EQ(t.Reads, 27u);
  std::optional<diag::rtstats::Record> first = counters.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, 1);
  EXPECT_EQ(first->Frame, 2048u);  // after the first silence and the first block
  EXPECT_EQ(first->Value, 1024);
  base::Ignore(s->Close());
}

TEST(Source, NonFiniteSamplesBecomeZero) {
  ScriptDecoder* d;
  auto s = Live(d);
  std::vector<float> in = Ramp(1, 1024);
  in[10] = std::numeric_limits<float>::quiet_NaN();
  in[11] = std::numeric_limits<float>::infinity();
  in[12] = -std::numeric_limits<float>::infinity();
  d->Add({in, base::io::EOFError()});
  WaitBuffered(*s, 1024);
  std::vector<float> buf(2 * 1024);
  s->Read(buf);
  EXPECT_EQ(buf[10], 0.0f);
  EXPECT_EQ(buf[11], 0.0f);
  EXPECT_EQ(buf[12], 0.0f);
  EXPECT_EQ(buf[13], in[13]);
}

TEST(Source, TheEndIsShortThenFinal) {
  ScriptDecoder* d;
  auto s = Live(d);
  d->Add({Ramp(1, 1500), base::io::EOFError()});
  ASSERT_TRUE(Within([&] { return s->Done().Done(); }));
  EXPECT_THAT(s->Err(), IsOk());
  std::vector<float> buf(2 * 1024);
  EXPECT_EQ(s->Read(buf).n, 2048u);
  base::io::ReadResult r = s->Read(buf);
  EXPECT_EQ(r.n, 2u * 476);  // the rest, without padding
  EXPECT_FALSE(r.err);
  for (int i = 0; i < 3; ++i) {
    r = s->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(base::io::IsEOF(r.err));
  }
  EXPECT_THAT(s->SetPosition(0), ErrorIs(ErrCannotSeek));
}

TEST(Source, DecoderFailureIsKeptAfterThePlayOut) {
  ScriptDecoder* d;
  auto s = Live(d);
  d->Add({Ramp(1, 100), base::Error::New("net: reset")});
  s->Done().Wait();
  EXPECT_THAT(s->Err(), ::sonavel::testing::ErrorHasText("net: reset"));
  std::vector<float> buf(2 * 1024);
  EXPECT_EQ(s->Read(buf).n, 200u);
  EXPECT_TRUE(base::io::IsEOF(s->Read(buf).err));
}

// Blocks of an older generation are skipped and recorded; what the pump
// queues after the change plays.
TEST(Source, StaleBlocksAreSkipped) {
  diag::rtstats::Counters counters;
  ScriptDecoder* d;
  auto s = Live(d, &counters);
  auto tap = s->AnalysisTap();
  tap->SetEnabled(true);
  d->Add({Ramp(1, 1024), {}});
  WaitBuffered(*s, 1024);
  s->SetGeneration(4);
  EXPECT_FALSE(tap->Enabled());
  EXPECT_TRUE(s->AnalysisTap()->Enabled());
  EXPECT_EQ(s->AnalysisTap()->Generation(), 4u);
  d->Add({Ramp(5000, 1024), {}});
  WaitBuffered(*s, 2048);
  std::vector<float> buf(2 * 1024);
  s->Read(buf);
  EXPECT_EQ(buf[0], Ramp(5000, 1)[0]);
  std::optional<diag::rtstats::Record> r = counters.Pop();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Kind, 2);
  EXPECT_EQ(r->Value, 1024);
  EXPECT_EQ(s->AnalysisTap()->BufferedFrames(), 1024u);  // the tap got what was played
  base::Ignore(s->Close());
}

// Forwards to a test decoder and records the frames it is asked to seek to.
class SeekRecorder final : public decode::PCMDecoder, public decode::FrameSeeker {
 public:
  explicit SeekRecorder(std::unique_ptr<decode::PCMDecoder> d) : d_(std::move(d)) {}
  base::Error Close() override { return d_->Close(); }
  decode::Format Format() const override { return d_->Format(); }
  base::io::ReadResult Read(std::span<float> buf) override { return d_->Read(buf); }
  int64_t Frames() const override { return Seeker().Frames(); }
  int64_t Position() const override { return Seeker().Position(); }
  base::Error SeekFrame(int64_t f) override {
    seeks->push_back(f);
    return Seeker().SeekFrame(f);
  }
  std::shared_ptr<std::vector<int64_t>> seeks = std::make_shared<std::vector<int64_t>>();

 private:
  decode::FrameSeeker& Seeker() const { return *dynamic_cast<decode::FrameSeeker*>(d_.get()); }
  std::unique_ptr<decode::PCMDecoder> d_;
};

std::vector<float> Content(size_t frames) {
  std::vector<float> samples(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    samples[2 * i] = samples[2 * i + 1] = 0.25f * static_cast<float>(std::sin(i * 0.05) + 1.5);
  }
  return samples;
}

std::shared_ptr<Source> Seekable(int rate, size_t frames, bool episode = false, int64_t start = 0,
                                 std::shared_ptr<std::vector<int64_t>>* seeks = nullptr) {
  auto mem = std::make_shared<decode::testdecoder::Memory>(
      decode::testdecoder::Encode({rate, 2}, Content(frames)));
  auto d = std::make_unique<SeekRecorder>(std::move(*decode::testdecoder::OpenSeekable(mem)));
  if (seeks) *seeks = d->seeks;
  return NewSource({.Gen = 1, .Decoder = std::move(d), .Episode = episode, .StartFrame = start});
}

// After a seek the first 240 frames rise linearly from silence.
TEST(Source, SeekFadesIn) {
  auto s = Seekable(48000, 96000);
  std::vector<float> content = Content(96000);
  EXPECT_THAT(s->SetPosition(48000), IsOk());
  std::vector<float> buf(2 * 480);
  ASSERT_EQ(s->Read(buf).n, buf.size());
  for (int i = 0; i < 480; ++i) {
    float want = content[2 * (48000 + i)] * (i < 240 ? static_cast<float>(i) / 240 : 1.0f);
    ASSERT_EQ(buf[2 * i], want) << i;
    ASSERT_EQ(buf[2 * i + 1], want) << i;
  }
  base::Ignore(s->Close());
}

TEST(Source, SeekConvertsAndClamps) {
  std::shared_ptr<std::vector<int64_t>> seeks;
  auto s = Seekable(44100, 88200, false, 0, &seeks);  // two seconds
  EXPECT_EQ(s->Len(), 96000);
  EXPECT_EQ(s->ContentFrames(), 96000);
  EXPECT_THAT(s->SetPosition(48000), IsOk());
  EXPECT_THAT(s->SetPosition(1'000'000), IsOk());  // clamped to the end
  EXPECT_EQ(*seeks, (std::vector<int64_t>{44100, 88200}));
  std::vector<float> buf(2 * 1024);
  base::io::ReadResult r = s->Read(buf);
  for (int i = 0; i < 100 && !r.err; ++i) r = s->Read(buf);
  EXPECT_TRUE(base::io::IsEOF(r.err));
  EXPECT_THAT(s->SetPosition(0), ErrorIs(ErrSourceEnded));
  base::Ignore(s->Close());
  EXPECT_THAT(s->SetPosition(0), ErrorIs(base::io::ErrClosedPipe));
}

// A decoder that claims an absurd length (a damaged file's last granule, say)
// and holds no audio; it records the frames it is asked to seek to.
class HugeDecoder final : public decode::PCMDecoder, public decode::FrameSeeker {
 public:
  base::Error Close() override { return {}; }
  decode::Format Format() const override { return {44100, 2}; }
  base::io::ReadResult Read(std::span<float>) override { return {0, base::io::EOFError()}; }
  int64_t Frames() const override { return int64_t{1} << 62; }
  int64_t Position() const override { return 0; }
  base::Error SeekFrame(int64_t f) override {
    seeks->push_back(f);
    return {};
  }
  std::shared_ptr<std::vector<int64_t>> seeks = std::make_shared<std::vector<int64_t>>();
};

// Converting such lengths and seek targets between the decoder's rate and
// the output rate does not overflow.
TEST(Source, HugeLengthsDoNotOverflow) {
  auto d = std::make_unique<HugeDecoder>();
  std::shared_ptr<std::vector<int64_t>> seeks = d->seeks;
  auto s = NewSource({.Gen = 1, .Decoder = std::move(d)});
  EXPECT_EQ(s->Len(), 5'019'522'196'927'769'147);  // 2^62 × 48000 ÷ 44100
  EXPECT_THAT(s->SetPosition(1'000'000'000'000'000'000), IsOk());
  EXPECT_THAT(s->SetPosition(std::numeric_limits<int64_t>::max()), IsOk());
  // (44100 × frame + 24000) ÷ 48000; the second was clamped to the length.
  EXPECT_EQ(*seeks, (std::vector<int64_t>{918'750'000'000'000'000, int64_t{1} << 62}));
  base::Ignore(s->Close());
}

// A seek near the end stops waiting for audio once the new pump has finished
// (the clock here never moves, so only that can end the wait), and the seek
// right after it is not held up by that pump's final bookkeeping.
TEST(Source, SeeksRightAfterThePumpFinished) {
  base::FakeClock clock;
  for (int round = 0; round < 20; ++round) {
    auto mem = std::make_shared<decode::testdecoder::Memory>(
        decode::testdecoder::Encode({48000, 2}, Content(96000)));
    auto s = NewSource(
        {.Gen = 1, .Decoder = std::move(*decode::testdecoder::OpenSeekable(mem)), .Clock = &clock});
    std::promise<void> seeked;
    std::future<void> done = seeked.get_future();
    std::thread player([&] {
      EXPECT_THAT(s->SetPosition(95000), IsOk());  // one block before the end
      EXPECT_THAT(s->SetPosition(0), IsOk());
      seeked.set_value();
    });
    if (done.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the seeks are stuck (round " << round << ")";
      player.detach();
      new std::shared_ptr<Source>(s);  // the stuck thread still uses it
      return;
    }
    player.join();
    EXPECT_THAT(s->Close(), IsOk());
  }
}

TEST(Source, EpisodeTimelineAndRate) {
  auto s = Seekable(48000, 480000, /*episode=*/true, /*start=*/240000);
  EXPECT_EQ(s->Len(), -1);
  EXPECT_EQ(s->ContentAt(0), 240000);  // before anything was read
  s->SetRate(5);
  EXPECT_EQ(s->Rate(), 3.0);
  s->SetRate(0.1);
  EXPECT_EQ(s->Rate(), 0.5);
  s->SetRate(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(s->Rate(), 1.0);
  s->SetRate(2.0);
  EXPECT_THAT(s->SetPosition(240000), IsOk());
  EXPECT_EQ(s->SeekEpoch(), 1u);
  std::vector<float> buf(2 * 1024);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(s->Read(buf).n, buf.size());
  int64_t a = s->ContentAt(240000 + 5 * 1024), b = s->ContentAt(240000 + 6 * 1024);
  int64_t mid = s->ContentAt(240000 + 5 * 1024 + 512);
  EXPECT_GT(b, a);
  EXPECT_GE(mid, a);
  EXPECT_LE(mid, b);
  EXPECT_NEAR(static_cast<double>(b - a), 2048, 800);  // twice the output, give or take a piece
  base::Ignore(s->Close());
}

TEST(Timeline, Lookup) {
  Timeline tl;
  EXPECT_EQ(tl.At(5), 0);
  tl.Reset(0, 480000);
  EXPECT_EQ(tl.At(0), 480000);
  EXPECT_EQ(tl.At(100), 480000);  // the newest entry is never extrapolated
  tl.Append(1000, 482000);
  tl.Append(2000, 484000);
  EXPECT_EQ(tl.At(1500), 483000);
  EXPECT_EQ(tl.At(1999), 483998);
  EXPECT_EQ(tl.At(-5), 480000);  // before every entry: the oldest kept
  for (int i = 0; i < 300; ++i) tl.Append(3000 + i * 10, 500000 + i * 20);
  EXPECT_EQ(tl.At(0), 500000 + 44 * 20);  // only the newest 256 are kept
}

}  // namespace
}  // namespace sonavel::audioout
