// The station pipeline's session over a live body the test writes, decoded
// by the engine's raw test codec registered as "mp3" (48 kHz stereo, so one
// decoded block is exactly 1024 frames of what was written).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "decode/test_decoder.h"
#include "playback/fakes_test.h"
#include "playback/pipeline.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

using ::sonavel::testing::ErrorHasText;

// A body the test writes into; reads wait for bytes, the end, or Close.
class Pipe final : public base::io::ReadCloser {
 public:
  // Bytes are added at the end and never removed. at_ marks how far the reader has come, so a test
  // can write more while a read is waiting.
  void Write(std::string_view b) {
    std::scoped_lock lock(mu_);
    data_.append(b);
    cv_.notify_all();
  }
  void End() {
    std::scoped_lock lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait, so WaitReading can see a reader that has arrived but
    // has no bytes yet.
    ++reads;
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || ended_ || at_ < data_.size(); });
    // Close wins over unread bytes, while End lets them drain first: EOF comes only once at_ has
    // reached the end of the data.
    if (closed_) return {0, base::io::ErrClosedPipe};
    if (at_ == data_.size()) return {0, base::io::EOFError()};
    size_t n = std::min(buf.size(), data_.size() - at_);
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }
  base::Error Close() override {
    std::scoped_lock lock(mu_);
    closed_ = true;
    // Counts every call, not just the first one. Tests therefore check for at least one close.
    ++closes;
    cv_.notify_all();
    return {};
  }
  // True once any read has begun, even if it has finished since, because reads is never reset.
  // False after ten seconds without one.
  bool WaitReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reads > 0; });
  }
  int Closes() {
    std::scoped_lock lock(mu_);
    return closes;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t at_ = 0;
  bool ended_ = false, closed_ = false;
  int reads = 0, closes = 0;
};

// `frames` frames of 48 kHz stereo at a constant level, as the test codec
// stores them.
std::string Frames(int frames, float level = 0.5f) {
  std::vector<float> s(static_cast<size_t>(frames) * 2, level);
  std::string all = decode::testdecoder::Encode({48000, 2}, s);
  // Encode puts its 10-byte header in front of the samples. It is cut off here so that several
  // pieces can follow the single kHeader that OpenBody sends.
  return all.substr(10);  // without the header
}
const std::string kHeader = decode::testdecoder::Encode({48000, 2}, {});

std::shared_ptr<Pipeline> TestPipeline() {
  auto p = std::make_shared<Pipeline>();
  p->Decoders.Register("mp3", decode::testdecoder::Open);
  return p;
}

// The test keeps its own hold on body, to write to it and count its closes during the session. s
// stays null when opening fails, so tests assert it before use.
struct Opened {
  std::shared_ptr<Pipe> body = std::make_shared<Pipe>();
  std::shared_ptr<Stream> s;
};

Opened OpenBody(Pipeline& p, int metaInt = 0,
                std::function<void(const std::string&)> onTitle = nullptr) {
  Opened o;
  // The header goes in before OpenLive, which waits for the decoder's first bytes. With an empty
  // pipe this call would not return.
  o.body->Write(kHeader);
  OpenRequest req{.Gen = 7, .OnTitle = std::move(onTitle)};
  auto body = std::shared_ptr<base::io::ReadCloser>(o.body);
  // OpenLive owns what it is given: hand it a wrapper, keep the pipe.
  struct Own final : base::io::ReadCloser {
    explicit Own(std::shared_ptr<base::io::ReadCloser> b) : b(std::move(b)) {}
    base::io::ReadResult Read(std::span<std::byte> buf) override { return b->Read(buf); }
    base::Error Close() override { return b->Close(); }
    std::shared_ptr<base::io::ReadCloser> b;
  };
  auto s = p.OpenLive(base::Context::Background(), req, std::make_unique<Own>(body), metaInt);
  // EXPECT and not ASSERT, since the fatal macros of GoogleTest can only be used in functions that
  // return void.
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Text());
  if (s) o.s = *s;
  return o;
}

// The limit of 0.1 lies between silence and the 0.5 that Frames writes by default. An empty span
// is not loud.
bool Loud(std::span<const float> b) {
  return std::any_of(b.begin(), b.end(), [](float x) { return std::abs(x) > 0.1f; });
}

TEST(StationPipeline, FirstSoundWaitsForTheStartBuffer) {
  auto p = TestPipeline();
  Opened o = OpenBody(*p);
  ASSERT_TRUE(o.s);
  EXPECT_EQ(o.s->Len(), -1);
  EXPECT_THAT(o.s->SetPosition(0), ErrorIs(audioout::ErrCannotSeek));
  EXPECT_EQ(o.s->Facts(), (StreamFacts{"mp3", "audio/mpeg"}));
  o.body->Write(Frames(70 * 1024));
  ASSERT_TRUE(Eventually([&] { return o.s->Buffered() == 70 * 1024; }));
  // 2048 samples are 1024 stereo frames, so a full read is one decoded block.
  std::vector<float> buf(2048);
  base::io::ReadResult r = o.s->Read(buf);
  // While the start buffer fills, a read still returns a full buffer, but of silence. The output
  // is never left short.
  EXPECT_EQ(r.n, buf.size());
  EXPECT_FALSE(Loud(buf)) << "70 blocks (71680 frames) are short of 72000";
  EXPECT_FALSE(o.s->Started().Done());
  EXPECT_EQ(o.s->Buffered(), 70 * 1024) << "warming takes nothing from the queue";

  // The decoder hands out 2048 frames at a time, so the next step is 72 blocks.
  o.body->Write(Frames(2 * 1024));
  ASSERT_TRUE(Eventually([&] { return o.s->Buffered() == 72 * 1024; }));
  r = o.s->Read(buf);
  EXPECT_TRUE(Loud(std::span(buf).first(r.n)));
  EXPECT_TRUE(o.s->Started().Done()) << "the first block reached the output";
  base::Ignore(o.s->Close());
  EXPECT_GE(o.body->Closes(), 1) << "closing the session closes the network body";
}

TEST(StationPipeline, TheStartBufferIsTruncatedToWholeFrames) {
  auto p = TestPipeline();
  // 70 blocks are 71680 frames, 160 more than needed, while 69 blocks would be 70656 and too few.
  // The default buffer of 72000 would still hold the sound back here.
  p->StartBuffer = 1490ms;  // 71520 frames: 70 blocks are enough
  Opened o = OpenBody(*p);
  ASSERT_TRUE(o.s);
  o.body->Write(Frames(70 * 1024));
  ASSERT_TRUE(Eventually([&] { return o.s->Buffered() == 70 * 1024; }));
  std::vector<float> buf(2048);
  base::io::ReadResult r = o.s->Read(buf);
  EXPECT_TRUE(Loud(std::span(buf).first(r.n)));
}

// A start buffer longer than the queue could never fill: it is held to the
// queue's size.
TEST(StationPipeline, StartBufferBeyondTheQueueIsClamped) {
  auto p = TestPipeline();
  // 5 s are 240000 frames, but the queue holds 94 blocks, which is 96256 frames or about 2 s.
  // Unclamped, the wait would never end.
  p->StartBuffer = 5s;
  Opened o = OpenBody(*p);
  ASSERT_TRUE(o.s);
  // Six blocks more than the queue takes. With nobody reading, Buffered stops at 94 blocks and
  // stays there, so the equality below can be waited for.
  o.body->Write(Frames(100 * 1024));
  ASSERT_TRUE(Eventually([&] { return o.s->Buffered() == 94 * 1024; })) << "the queue is full";
  std::vector<float> buf(2048);
  base::io::ReadResult r = o.s->Read(buf);
  EXPECT_TRUE(Loud(std::span(buf).first(r.n)));
}

TEST(StationPipeline, AStreamEndingBeforeTheStartBufferStillPlays) {
  auto p = TestPipeline();
  Opened o = OpenBody(*p);
  ASSERT_TRUE(o.s);
  o.body->Write(Frames(10 * 1024));
  o.body->End();
  // 10 blocks are far short of the start buffer, so only the end of the stream can release them.
  // Waiting for it keeps the reads below from running ahead of the decoder.
  ASSERT_TRUE(Eventually([&] { return o.s->Done().Done(); }));
  std::vector<float> buf(2048);
  size_t loud = 0;
  base::io::ReadResult r;
  // The limit of 100 reads keeps the test from looping forever if the session gave silence without
  // ever ending.
  for (int i = 0; i < 100 && !r.err; ++i) {
    r = o.s->Read(buf);
    // r.n counts samples, two to a frame. A read counts in full as soon as one sample is loud, so
    // the exact total below also needs sound and silence not to share a read.
    if (Loud(std::span(buf).first(r.n))) loud += r.n / 2;
  }
  EXPECT_EQ(loud, size_t(10 * 1024));
  EXPECT_TRUE(base::io::IsEOF(r.err));
}

// An ICY metadata block is one length byte, counted in units of 16 bytes, then the text padded
// with zeros. For "First" the text has 20 characters, which round up to 2 units, so the block is 1
// + 32 bytes. The text must fit in 255 units.
std::string IcyBlock(const std::string& title) {
  std::string text = "StreamTitle='" + title + "';";
  size_t len = (text.size() + 15) / 16;
  text.resize(len * 16, '\0');
  return std::string(1, static_cast<char>(len)) + text;
}

TEST(StationPipeline, TitlesAreReleasedWhenTheirAudioIsHeard) {
  auto p = TestPipeline();
  // The title callback may run on another thread than the test's, so titles is touched only under
  // mu, and heard returns a copy.
  std::mutex mu;
  std::vector<std::string> titles;
  auto onTitle = [&](const std::string& t) {
    std::scoped_lock lock(mu);
    titles.push_back(t);
  };
  auto heard = [&] {
    std::scoped_lock lock(mu);
    return titles;
  };
  const int metaint = 8192;  // one metadata block after every 1024 frames
  Opened o = OpenBody(*p, metaint, onTitle);
  ASSERT_TRUE(o.s);
  // The header went through the ICY reader too: send the rest of the first
  // interval, then intervals of audio with titles between them.
  std::string audio = Frames(200 * 1024);
  // The header's bytes count towards the first interval, so this piece of audio is shorter by that
  // much. Otherwise every later metadata block would be read at the wrong place.
  std::string wire = audio.substr(0, metaint - kHeader.size()) + IcyBlock("First");
  size_t at = metaint - kHeader.size();
  for (int i = 1; at < audio.size(); ++i) {
    wire += audio.substr(at, metaint);
    at += metaint;
    // A single zero byte is an empty metadata block: the title stays as it was. "Second" follows
    // interval 151, since the first interval was sent before the loop.
    wire += i == 150 ? IcyBlock("Second") : std::string(1, '\0');
  }
  o.body->Write(wire);
  ASSERT_TRUE(Eventually([&] { return o.s->Buffered() == 94 * 1024; }));
  // Gives a title released too early the time to show up. An immediate check could pass before the
  // callback had run.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(heard().empty()) << "nothing is heard yet";

  std::vector<float> buf(2048);
  auto play = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) base::Ignore(o.s->Read(buf).err);
  };
  // "First" sits a few bytes before the end of block 1, so two blocks are enough to pass it.
  play(2);
  ASSERT_TRUE(Eventually([&] { return heard().size() == 1; }));
  EXPECT_EQ(heard()[0], "First");
  // At most 102 blocks have now been played, and "Second" comes at the end of block 151. The 60
  // blocks played below bring the total to 162 and pass it.
  play(100);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(heard().size(), 1u) << "the second title's audio is still ahead";
  play(60);
  ASSERT_TRUE(Eventually([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard()[1], "Second");
}

TEST(StationPipeline, FormatsWithoutACodecAreRefused) {
  struct Case {
    streamio::Format f;
    const base::ErrorId* want;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {streamio::Format::kMPEGTS, &streamio::ErrUnsupportedFormat,
            "streamio: unsupported stream format: mpegts"},
           {streamio::Format::kOggOpus, &decode::ErrCodecMissing, "decode: codec_missing: opus"}}) {
    auto p = TestPipeline();
    auto body = std::make_shared<Pipe>();
    decode::RetentionConfig rc;
    auto ring = std::make_shared<decode::Retention>(rc);
    // Called directly because it takes the format as an argument, which OpenLive does not. Nothing
    // is written to the body, so the refusal must come without any audio.
    auto r = p->openRetained(base::Context::Background(), {.Gen = 1}, body, c.f, ring, 0);
    EXPECT_THAT(r, ErrorIs(*c.want));
    EXPECT_THAT(r, ErrorHasText(c.text));
    // Closed by the refusal; the feeding task, ending on that close, may
    // close it again (closing twice is harmless).
    EXPECT_GE(body->Closes(), 1) << c.text;
  }
}

TEST(StationPipeline, ABodyThatIsNotMP3IsAnUnsupportedFormat) {
  auto p = TestPipeline();
  auto body = std::make_unique<Pipe>();
  Pipe* raw = body.get();
  raw->Write("<html>not audio</html>");
  // Without the end, a decoder looking for more bytes would wait in Read and OpenLive would not
  // return.
  raw->End();
  // The body moves into OpenLive, so raw is used only before this call.
  auto r = p->OpenLive(base::Context::Background(), {.Gen = 1}, std::move(body), 0);
  EXPECT_THAT(r, ErrorIs(streamio::ErrUnsupportedFormat));
  EXPECT_THAT(r, ErrorIs(decode::ErrCorrupt)) << "the decoder's error behind it";
}

TEST(StationPipeline, CancellingWhileTheDecoderWaitsForItsFirstBytes) {
  auto p = TestPipeline();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto body = std::make_unique<Pipe>();
  Pipe* raw = body.get();
  std::thread canceller([&, c = cancel] {
    // Waiting for the first read makes the cancellation land while the decoder is blocked. The
    // result is ignored on purpose: after ten seconds the cancel comes anyway and the test cannot
    // hang here.
    raw->WaitReading();
    c();
  });
  auto r = p->OpenLive(ctx, {.Gen = 1}, std::move(body), 0);
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_THAT(r, ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace sonavel::playback
