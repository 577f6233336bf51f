#include "platform/host/host.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <tuple>

#include "decode/formats.h"
#include "decode/test_decoder.h"
#include "platform/linux/aac_decoder.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::platform::host {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// ---- the pull adapter, with a scripted push decoder ----

class Scripted final : public probe::Decoder {
 public:
  struct Out {
    std::vector<float> pcm;
    platform::Format f;
  };
  std::vector<Out> outputs;  // handed out one per Read once enough input arrived
  size_t needBytes = 0;      // input needed before the first output
  bool endAfter = true;      // ErrEOF after the outputs, once input ended
  size_t written = 0;
  bool inputEnded = false;

  base::Error Close() override { return {}; }
  base::Error CloseWrite() override {
    inputEnded = true;
    return {};
  }
  platform::Format Format() const override { return f_; }
  base::io::ReadResult Write(std::span<const std::byte> in) override {
    written += in.size();
    return {in.size(), {}};
  }
  base::io::ReadResult Read(std::span<float> out) override {
    if (written >= needBytes && next_ < outputs.size()) {
      const Out& o = outputs[next_++];
      f_ = o.f;
      size_t n = std::min(o.pcm.size(), out.size());
      std::copy_n(o.pcm.begin(), n, out.begin());
      return {n, {}};
    }
    if (inputEnded && endAfter) return {0, base::io::EOFError()};
    return {0, {}};
  }

 private:
  size_t next_ = 0;
  platform::Format f_;
};

// Small buffers are served from the stream's stash; large ones take the
// decoder's PCM directly, and PCM in a new format waits for the next read.
TEST(Stream, PullsAndReportsFormatChanges) {
  for (size_t size : {size_t(100), size_t(4096)}) {
    SCOPED_TRACE(size);
    Scripted d;
    d.needBytes = 5000;  // two pushes of 4096 bytes
    d.outputs = {{std::vector<float>(10, 0.5f), {22050, 2}},
                 {std::vector<float>(6, 0.75f), {22050, 2}},
                 {std::vector<float>(8, 0.25f), {44100, 2}}};
    auto src = std::make_shared<decode::testdecoder::Memory>(std::string(20000, 'a'));
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto s, Stream::New(d, src));
    EXPECT_EQ(d.written, 8192u);
    EXPECT_EQ(s->Format(), (platform::Format{22050, 2}));
    std::vector<float> five(5);
    EXPECT_EQ(s->Read(five).n, 4u);  // whole frames only
    std::vector<float> buf(size, 0.0f);
    EXPECT_EQ(s->Read(buf).n, 6u);
    EXPECT_EQ(buf[0], 0.5f);
    EXPECT_EQ(s->Read(buf).n, 6u);
    EXPECT_EQ(buf[0], 0.75f);
    base::io::ReadResult r = s->Read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Id(), &ErrFormatChanged);
    EXPECT_EQ(s->Format(), (platform::Format{44100, 2}));
    std::fill(buf.begin(), buf.end(), 0.0f);
    EXPECT_EQ(s->Read(buf).n, 8u);
    EXPECT_EQ(buf[0], 0.25f);
    EXPECT_TRUE(base::io::IsEOF(s->Read(buf).err));
    EXPECT_TRUE(d.inputEnded);
  }
}

TEST(Stream, StartFailures) {
  Scripted none;
  auto src = std::make_shared<decode::testdecoder::Memory>(std::string(100, 'a'));
  EXPECT_THAT(Stream::New(none, src), ErrorHasText("host: the input ended before the first PCM"));

  Scripted stuck;
  stuck.endAfter = false;
  EXPECT_THAT(Stream::New(stuck, std::make_shared<decode::testdecoder::Memory>("x")),
              ErrorHasText("host: the OS decoder gives no PCM and no end of stream"));

  struct Failing : base::io::Reader {
    base::io::ReadResult Read(std::span<std::byte>) override {
      return {0, base::Error::New("net: reset")};
    }
  };
  Scripted waiting;
  EXPECT_THAT(Stream::New(waiting, std::make_shared<Failing>()),
              ErrorHasText("host: decoder input: net: reset"));
}

TEST(Host, NoM4ADecoderOnLinux) {
  auto r = OpenM4A(nullptr, 0);
  EXPECT_THAT(r, ErrorIs(ErrUnsupported));
  EXPECT_THAT(r, ErrorHasText("host: M4A episode decoder: platform: not supported on this OS"));
}

// ---- the real GStreamer ----

#define SKIP_WITHOUT_GSTREAMER()                                             \
  do {                                                                       \
    if (auto e = linux::ADTSElement(); !e) GTEST_SKIP() << e.error().Text(); \
  } while (0)

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<float> FFmpegDecode(const std::filesystem::path& p) {
  auto r = sonavel::testing::RunProgram(
      {.argv = {"ffmpeg", "-v", "error", "-i", p.string(), "-f", "f32le", "-"}});
  EXPECT_THAT(r, IsOk());
  if (!r) return {};
  std::vector<float> out(r->out.size() / 4);
  std::memcpy(out.data(), r->out.data(), out.size() * 4);
  return out;
}

std::filesystem::path Encode(const sonavel::testing::TempDir& dir, const std::string& name,
                             std::vector<std::string> format) {
  std::vector<std::string> argv = {
      "ffmpeg", "-v",    "error", "-y",
      "-f",     "lavfi", "-i",    "aevalsrc=0.5*sin(2*PI*(300*t+200*t*t)):s=44100:d=6",
      "-ac",    "2",     "-c:a",  "aac",
      "-b:a",   "128k"};
  argv.insert(argv.end(), format.begin(), format.end());
  argv.push_back((dir / name).string());
  auto r = sonavel::testing::RunProgram({.argv = argv});
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().Text());
  return dir / name;
}

// The best lag within ±2048 frames and the signal-to-difference ratio there.
std::pair<int, double> Match(std::span<const float> got, std::span<const float> want, int ch) {
  int bestLag = 0;
  double best = -1;
  for (int lag = -2048; lag <= 2048; lag += 1) {
    double err = 0, pow = 0;
    size_t n = 0;
    for (size_t i = 4096;
         i < 4096 + 8192 && (i + lag) * ch + ch <= got.size() && i * ch + ch <= want.size(); ++i) {
      for (int c = 0; c < ch; ++c) {
        double a = got[(i + size_t(lag)) * size_t(ch) + size_t(c)],
               b = want[i * size_t(ch) + size_t(c)];
        err += (a - b) * (a - b);
        pow += b * b;
      }
      ++n;
    }
    if (n < 4096) continue;
    double snr = err > 0 ? 10 * std::log10(pow / err) : 300;
    if (snr > best) {
      best = snr;
      bestLag = lag;
    }
  }
  return {bestLag, best};
}

// Where `part` (read after a seek that reported `pos`) starts in `all`,
// relative to `pos`: the best match of part's frames 2048…4095 (past the
// decoder's restart) within ±10 frames of 1024.
int64_t Landing(std::span<const float> part, std::span<const float> all, int64_t pos) {
  int64_t best = 0;
  double bestErr = -1;
  for (int64_t off = -10240; off <= 10240; ++off) {
    int64_t at = pos + off + 2048;
    if (at < 0 || static_cast<size_t>(at + 2048) * 2 > all.size()) continue;
    double err = 0;
    for (size_t i = 0; i < 4096; ++i) {
      double d = part[2048 * 2 + i] - all[static_cast<size_t>(at) * 2 + i];
      err += d * d;
    }
    if (bestErr < 0 || err < bestErr) {
      bestErr = err;
      best = off;
    }
  }
  return best;
}

std::vector<float> DrainAll(decode::PCMDecoder& d) {
  std::vector<float> out, buf(4096);
  for (;;) {
    base::io::ReadResult r = d.Read(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (base::io::IsEOF(r.err)) break;
    if (r.err && base::Is(r.err, decode::ErrFormatChanged)) continue;
    if (r.err) {
      ADD_FAILURE() << r.err.Text();
      break;
    }
  }
  return out;
}

// Read in whole decoded buffers (4096 floats hold one) and in pieces of them
// (1000 floats: each buffer is handed out over three reads).
TEST(GStreamerAAC, ADTSAndLOASMatchTheReference) {
  SKIP_WITHOUT_GSTREAMER();
  sonavel::testing::TempDir dir;
  auto adts = Encode(dir, "tone.aac", {"-f", "adts"});
  auto loas = Encode(dir, "tone.latm", {"-f", "latm", "-smc-interval", "1"});
  for (auto [file, container, size] : {std::tuple{adts, Container::kADTS, size_t(4096)},
                                       std::tuple{adts, Container::kADTS, size_t(1000)},
                                       std::tuple{loas, Container::kLOAS, size_t(4096)}}) {
    SCOPED_TRACE(size);
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto d, linux::NewAACDecoder(container));
    std::string bytes = ReadAll(file);
    ASSERT_THAT(d->Write(std::as_bytes(std::span(bytes.data(), bytes.size()))).err, IsOk());
    ASSERT_THAT(d->CloseWrite(), IsOk());
    std::vector<float> got, buf(size);
    for (;;) {
      base::io::ReadResult r = d->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (base::io::IsEOF(r.err)) break;
      ASSERT_THAT(r.err, IsOk());
    }
    EXPECT_EQ(d->Format(), (platform::Format{44100, 2}));
    std::vector<float> want = FFmpegDecode(file);
    auto [lag, snr] = Match(got, want, 2);
    EXPECT_EQ(lag, 0) << file;
    EXPECT_GT(snr, 90) << file;  // the same decoder behind both
    EXPECT_NEAR(double(got.size()), double(want.size()), 2048 * 2) << file;
    ASSERT_THAT(d->Close(), IsOk());
    EXPECT_THAT(d->Read(buf).err, ErrorIs(ErrClosed));
    EXPECT_THAT(d->Write({}).err, ErrorIs(ErrClosed));
  }
}

// A caller's buffer smaller than a decoded one takes it in parts, whole
// frames each time, and the PCM comes out the same whatever the size; the
// stream's last buffers come out although they are fewer than the decoder
// hands over at once.
TEST(GStreamerAAC, AnyReadSizeGivesTheSamePCM) {
  SKIP_WITHOUT_GSTREAMER();
  sonavel::testing::TempDir dir;
  std::string bytes = ReadAll(Encode(dir, "tone.aac", {"-f", "adts"}));
  std::vector<float> first;
  for (size_t size : {size_t(4096), size_t(1001), size_t(2)}) {
    SCOPED_TRACE(size);
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto d, linux::NewAACDecoder(Container::kADTS));
    ASSERT_THAT(d->Write(std::as_bytes(std::span(bytes.data(), bytes.size()))).err, IsOk());
    ASSERT_THAT(d->CloseWrite(), IsOk());
    std::vector<float> got, buf(size);
    for (;;) {
      base::io::ReadResult r = d->Read(buf);
      EXPECT_EQ(r.n % 2, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (base::io::IsEOF(r.err)) break;
      ASSERT_THAT(r.err, IsOk());
    }
    ASSERT_THAT(d->Close(), IsOk());
    if (first.empty()) {
      first = got;
      EXPECT_GT(first.size(), size_t(44100) * 2 * 5);
    } else {
      EXPECT_TRUE(got == first) << got.size() << " floats, want " << first.size();
    }
  }
}

// Each channel carries its own tone (the LFE a low one), so PCM with its
// channels out of order or shifted by a frame matches the reference nowhere.
// The float decoder gives one plane per channel and the fixed-point fallback
// integers: the pipeline's audioconvert makes both interleaved floats. Reads
// of 1000 floats take each decoded buffer in parts that are no whole number
// of its frames.
TEST(GStreamerAAC, EveryChannelComesOutInItsPlace) {
  SKIP_WITHOUT_GSTREAMER();
  sonavel::testing::TempDir dir;
  struct Layout {
    const char* name;
    int channels;
    std::string tones;
  };
  const Layout layouts[] = {
      {"mono", 1, "0.4*sin(2*PI*440*t)"},
      {"stereo", 2, "0.4*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)"},
      {"5.1", 6,
       "0.3*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)|0.3*sin(2*PI*880*t)|0.3*sin(2*PI*60*t)|"
       "0.3*sin(2*PI*1100*t)|0.3*sin(2*PI*1320*t)"},
  };
  struct Restore {
    ~Restore() { linux::SetADTSDecoders({}); }
  } restore;
  // The fixed-point decoder rounds differently from ffmpeg's float one.
  for (auto [element, minSNR] : {std::pair{"", 90.0}, std::pair{"avdec_aac_fixed", 60.0}}) {
    SCOPED_TRACE(element);
    linux::SetADTSDecoders(*element ? std::vector<std::string>{element}
                                    : std::vector<std::string>{});
    auto chosen = linux::ADTSElement();
    if (!chosen) {
      ADD_FAILURE() << chosen.error().Text();
      continue;
    }
    if (*element) {
      EXPECT_EQ(*chosen, element);
    }
    for (const Layout& l : layouts) {
      SCOPED_TRACE(l.name);
      auto file = dir / (std::string(l.name) + ".aac");
      auto enc = sonavel::testing::RunProgram(
          {.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "aevalsrc=" + l.tones + ":s=44100:d=3:c=" + l.name, "-c:a", "aac", "-b:a",
                    "192k", "-f", "adts", file.string()}});
      ASSERT_TRUE(enc && enc->exitCode == 0) << (enc ? enc->err : enc.error().Text());
      SONAVEL_ASSERT_OK_AND_ASSIGN(auto d, linux::NewAACDecoder(Container::kADTS));
      std::string bytes = ReadAll(file);
      ASSERT_THAT(d->Write(std::as_bytes(std::span(bytes.data(), bytes.size()))).err, IsOk());
      ASSERT_THAT(d->CloseWrite(), IsOk());
      std::vector<float> got, buf(1000);
      for (;;) {
        base::io::ReadResult r = d->Read(buf);
        EXPECT_EQ(r.n % size_t(l.channels), 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
        if (base::io::IsEOF(r.err)) break;
        ASSERT_THAT(r.err, IsOk());
      }
      EXPECT_EQ(d->Format(), (platform::Format{44100, l.channels}));
      ASSERT_THAT(d->Close(), IsOk());
      std::vector<float> want = FFmpegDecode(file);
      EXPECT_EQ(got.size(), want.size());
      auto [lag, snr] = Match(got, want, l.channels);
      EXPECT_EQ(lag, 0);
      EXPECT_GT(snr, minSNR);
    }
  }
}

TEST(GStreamerAAC, ThroughTheRegistry) {
  SKIP_WITHOUT_GSTREAMER();
  sonavel::testing::TempDir dir;
  auto adts = Encode(dir, "episode.aac", {"-f", "adts"});
  auto m4a = Encode(dir, "episode.m4a", {"-movflags", "+faststart"});
  auto m4aLast = Encode(dir, "episode-last.m4a", {});
  decode::Decoders reg = decode::DefaultDecoders();
  reg.Register("aac", AACOpener());
  std::vector<float> want = FFmpegDecode(adts);

  // A live stream, an episode that seeks, and M4A files with moov first and last.
  auto live = reg.Open("aac", std::make_shared<decode::testdecoder::Memory>(ReadAll(adts)));
  ASSERT_THAT(live, IsOk());
  EXPECT_GT(Match(DrainAll(**live), want, 2).second, 90);
  ASSERT_THAT((*live)->Close(), IsOk());
  for (const auto& [file, codec] :
       {std::pair{adts, "aac"}, std::pair{m4a, "mp4-aac"}, std::pair{m4aLast, "mp4-aac"}}) {
    std::string bytes = ReadAll(file);
    auto src = std::make_shared<decode::testdecoder::Memory>(bytes);
    auto d = reg.OpenTrack(codec, src, static_cast<int64_t>(bytes.size()));
    ASSERT_THAT(d, IsOk()) << file;
    std::vector<float> all = DrainAll(**d);
    auto [lag, snr] = Match(all, FFmpegDecode(file), 2);
    EXPECT_GT(snr, 60) << file;  // the M4A reference trims the encoder delay: the lag says how much
    auto* s = dynamic_cast<decode::FrameSeeker*>(d->get());
    ASSERT_NE(s, nullptr);
    int64_t target = 44100 * 3 + 500;
    ASSERT_THAT(s->SeekFrame(target), IsOk());
    int64_t pos = s->Position();
    if (std::string(codec) == "mp4-aac") {
      EXPECT_LE(pos, target);  // up to one access unit early
      EXPECT_GT(pos, target - 1024);
    } else {
      EXPECT_EQ(pos, target / 1024 * 1024);  // nominal, by frame index
    }
    std::vector<float> part(8192);
    size_t got = 0;
    while (got < part.size()) {
      base::io::ReadResult r = (*d)->Read(std::span(part).subspan(got));
      got += r.n;
      if (r.err && !base::Is(r.err, decode::ErrFormatChanged)) break;
    }
    // Where the audio after the seek lies in the whole decode: exactly at
    // the position for M4A, within a few frames of it for the nominal ADTS
    // seek (the mean frame size estimates the byte).
    EXPECT_LE(std::abs(Landing(part, all, pos)), file == adts ? 4 * 1024 : 0) << file;
    ASSERT_THAT((*d)->Close(), IsOk());
  }
}

TEST(GStreamerAAC, InputEndingBeforePCM) {
  SKIP_WITHOUT_GSTREAMER();
  EXPECT_THAT(OpenAAC(std::make_shared<decode::testdecoder::Memory>(std::string())),
              ErrorHasText("host: the input ended before the first PCM"));
  // Bytes that are not AAC at all: the pipeline's own complaint.
  EXPECT_THAT(OpenAAC(std::make_shared<decode::testdecoder::Memory>(std::string(100, '\0'))),
              ErrorHasText(HasSubstr("linux: GStreamer: ")));
}

// ---- the check's limit, over scripted decoders and a fake clock ----

// A decoder that gives the probe's 11,025 mono frames at 44,100 Hz.
std::unique_ptr<probe::Decoder> Decoding() {
  auto d = std::make_unique<Scripted>();
  for (int i = 0; i < 12; ++i) d->outputs.push_back({std::vector<float>(1000, 0.1f), {44100, 1}});
  return d;
}

// An opener whose first call (every call, with stuckAlways) runs the
// check's limit out on the fake clock and then hangs until the test lets
// it go: a decoder slower than the limit. Other calls answer at once.
struct StuckFirst {
  explicit StuckFirst(base::FakeClock& c) : clock(c) {}
  base::FakeClock& clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;  // guarded by mu
  int calls = 0;         // guarded by mu
  int returned = 0;      // guarded by mu
  bool stuckAlways = false;
  probe::Opener Opener() {
    return [this]() -> base::Result<std::unique_ptr<probe::Decoder>> {
      bool stuck = false;
      {
        std::scoped_lock lock(mu);
        stuck = ++calls == 1 || stuckAlways;
      }
      // The deadline was armed before the probe started this open.
      if (stuck) clock.Advance(kCheckLimit);
      std::unique_lock lock(mu);
      if (stuck) cv.wait(lock, [&] { return release; });
      ++returned;
      cv.notify_all();
      return Decoding();
    };
  }
  // Lets the hanging calls go and waits until `n` calls have returned (the
  // late probes run on tasks of their own and must be done with this).
  int ReleaseAndSettle(int n) {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return returned >= n; }))
        << "the openers never returned";
    return calls;
  }
};

TEST(CheckAAC, GStreamersStartIsNotCountedInTheLimit) {
  // The load (a new home's registry scan) takes seconds on the check's
  // clock; the limit starts after it, so the decoder still answers in time.
  base::FakeClock clock;
  probe::Result r = CheckAAC(
      base::Context::Background(), clock, [&] { clock.Advance(std::chrono::seconds(5)); },
      [] { return base::Result<std::unique_ptr<probe::Decoder>>(Decoding()); });
  EXPECT_EQ(r.Status, probe::Status::kOk) << r.Err.Text();
}

TEST(CheckAAC, ALimitThatRanOutOnceIsTriedAgain) {
  base::FakeClock clock;
  StuckFirst open(clock);
  probe::Result r = CheckAAC(base::Context::Background(), clock, nullptr, open.Opener());
  EXPECT_EQ(r.Status, probe::Status::kOk) << r.Err.Text();
  EXPECT_EQ(open.ReleaseAndSettle(2), 2);
}

TEST(CheckAAC, TwoLimitsRunOutOrTheCallerEnds) {
  {
    base::FakeClock clock;
    StuckFirst open(clock);
    open.stuckAlways = true;
    probe::Result r = CheckAAC(base::Context::Background(), clock, nullptr, open.Opener());
    EXPECT_EQ(r.Status, probe::Status::kUnknown);
    EXPECT_THAT(r.Err, ErrorIs(base::ErrDeadlineExceeded));
    EXPECT_EQ(open.ReleaseAndSettle(2), 2) << "tried twice, no more";
  }
  {
    // The caller's context ends during the load: no decoder is tried.
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    int opened = 0;
    probe::Result r = CheckAAC(
        ctx, clock, [&, c = cancel] { c(); },
        [&]() -> base::Result<std::unique_ptr<probe::Decoder>> {
          ++opened;
          return Decoding();
        });
    EXPECT_EQ(r.Status, probe::Status::kUnknown);
    EXPECT_THAT(r.Err, ErrorIs(base::ErrCanceled));
    EXPECT_EQ(opened, 0);
  }
}

TEST(GStreamerAAC, SystemCheckFindsIt) {
  SKIP_WITHOUT_GSTREAMER();
  // The deadline runs on a clock that stands still: a loaded machine may take
  // longer than 500 ms to load and run the decoder, which is not a failure.
  base::FakeClock clock;
  std::vector<Finding> f = CheckSystem(base::Context::Background(), clock);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Component, "AAC decoder");
  EXPECT_TRUE(f[0].Important);
  EXPECT_EQ(f[0].Result.Status, probe::Status::kOk) << f[0].Result.Err.Text();
  EXPECT_FALSE(f[0].Result.Err);
  EXPECT_EQ(f[0].Result.Hint, InstallHint{});
}

// ---- a missing GStreamer, in fresh processes (the load outcome is fixed
// once per process) ----

// Runs one of the child tests below in a fresh copy of this program.
sonavel::testing::ProgramResult RunChild(const std::string& test,
                                         std::vector<std::pair<std::string, std::string>> env) {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  EXPECT_GT(n, 0);
  env.emplace_back("SONAVEL_GST_CHILD", "1");
  auto r = sonavel::testing::RunProgram({.argv = {self, "--gtest_also_run_disabled_tests",
                                                  "--gtest_filter=GstChild.DISABLED_" + test},
                                         .env = std::move(env)});
  EXPECT_THAT(r, IsOk());
  return r ? *r : sonavel::testing::ProgramResult{};
}

#define CHILD_ONLY() \
  if (!std::getenv("SONAVEL_GST_CHILD")) GTEST_SKIP() << "runs in a child process"

TEST(GstChild, DISABLED_EmptyPluginPath) {
  CHILD_ONLY();
  // The release of the system the hint is for: the parent's sample.
  std::string rel = std::getenv("SONAVEL_GST_OS_RELEASE");
  linux::SetAACReleaseFiles({.etc = rel, .usrLib = rel, .flatpakInfo = rel + ".flatpak"});
  auto d = linux::NewAACDecoder(Container::kADTS);
  ASSERT_FALSE(d.has_value());
  const auto* m = base::As<ComponentMissingError>(d.error());
  ASSERT_NE(m, nullptr);
  std::cout << "text=" << d.error().Text() << "\n"
            << "code=" << m->Code() << "\n"
            << "codec=" << base::Is(d.error(), ErrCodecMissing) << "\n"
            << "hint=" << m->Hint.System << "|" << m->Hint.Command << "|" << m->Hint.Text << "\n";
  auto viaRegistry = AACOpener()(std::make_shared<decode::testdecoder::Memory>("x"));
  std::cout << "decode=" << (!viaRegistry && base::Is(viaRegistry.error(), decode::ErrCodecMissing))
            << "\n";
  base::FakeClock clock;  // the outcome, not the speed, is under test
  std::vector<Finding> f = CheckSystem(base::Context::Background(), clock);
  std::cout << "check=" << probe::String(f[0].Result.Status) << "|" << f[0].Result.Hint.Command
            << "\n";
}

TEST(GstChild, DISABLED_NoCoreLibrary) {
  CHILD_ONLY();
  linux::SetGstLibraryNames("libgstreamer-missing-1.0.so.0", "libgstapp-1.0.so.0",
                            "libglib-2.0.so.0");
  for (int i = 0; i < 2; ++i) {  // the second open fails the same way, without loading again
    auto d = linux::NewAACDecoder(Container::kADTS);
    ASSERT_FALSE(d.has_value());
    std::cout << "text=" << d.error().Text() << "\n"
              << "codec=" << base::Is(d.error(), ErrCodecMissing) << "\n";
  }
}

// The two below load the stand-in for libgstapp-1.0 (fake_gstapp.cpp) in
// place of the real one: the decoder's appsrc and appsink calls pass through
// it, so the time-out of each pull can be seen, and appsink can be made to
// stick as a hung pipeline would.
template <class F>
F Fake(const char* name) {
  void* sym = dlsym(RTLD_DEFAULT, name);
  if (!sym) ADD_FAILURE() << name << " not loaded";
  return reinterpret_cast<F>(sym);
}

base::Result<std::unique_ptr<probe::Decoder>> OpenThroughFake() {
  linux::SetGstLibraryNames("libgstreamer-1.0.so.0", std::getenv("SONAVEL_FAKE_GSTAPP"),
                            "libglib-2.0.so.0");
  return linux::NewAACDecoder(Container::kADTS);
}

TEST(GstChild, DISABLED_PullTimeOuts) {
  CHILD_ONLY();
  std::string bytes = ReadAll(std::getenv("SONAVEL_GST_AAC"));
  auto d = OpenThroughFake();
  ASSERT_THAT(d, IsOk());
  std::vector<float> buf(4096);
  size_t floats = 0;
  // Pushed 4096 bytes at a time, read in between until no PCM is ready, as
  // the pull adapter does.
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    std::string_view piece = std::string_view(bytes).substr(at, 4096);
    ASSERT_THAT((*d)->Write(std::as_bytes(std::span(piece.data(), piece.size()))).err, IsOk());
    for (base::io::ReadResult r; (r = (*d)->Read(buf)).n > 0;) floats += r.n;
  }
  ASSERT_THAT((*d)->CloseWrite(), IsOk());
  base::io::ReadResult r;
  while ((r = (*d)->Read(buf)).n > 0) floats += r.n;
  char before[256], after[256];
  Fake<void (*)(char*, char*, size_t)>("sonavel_fake_gstapp_timeouts")(before, after, 256);
  std::cout << "end=" << (base::io::IsEOF(r.err) ? "eof" : r.err.Text()) << "\n"
            << "frames=" << floats / 2 << "\n"
            << "before=" << before << "\n"
            << "after=" << after << "\n";
  ASSERT_THAT((*d)->Close(), IsOk());
}

TEST(GstChild, DISABLED_StuckAfterTheInputEnded) {
  CHILD_ONLY();
  std::string bytes = ReadAll(std::getenv("SONAVEL_GST_AAC"));
  auto d = OpenThroughFake();
  ASSERT_THAT(d, IsOk());
  auto stick = Fake<void (*)(bool)>("sonavel_fake_gstapp_stick");
  ASSERT_THAT((*d)->Write(std::as_bytes(std::span(bytes.data(), bytes.size()))).err, IsOk());
  stick(true);
  std::vector<float> buf(4096);
  base::io::ReadResult early = (*d)->Read(buf);
  ASSERT_THAT((*d)->CloseWrite(), IsOk());
  base::io::ReadResult stuck = (*d)->Read(buf);
  // Appsink gives PCM again; the failed decoder does not take it up.
  stick(false);
  base::io::ReadResult after = (*d)->Read(buf);
  std::cout << "early=" << early.n << "|" << early.err.Text() << "\n"
            << "stuck=" << stuck.n << "|" << stuck.err.Text() << "\n"
            << "after=" << after.n << "|" << after.err.Text() << "\n";
  ASSERT_THAT((*d)->Close(), IsOk());
}

TEST(GStreamerMissing, EmptyPluginPathGivesCodecMissingWithTheHint) {
  sonavel::testing::TempDir dir;
  dir.MakeDir("plugins");
  // A Debian derivative known only by its ID_LIKE: the advice names Debian's
  // packages for every plugin set an empty plugin path lacks.
  dir.Write("os-release", "PRETTY_NAME=\"Sample Linux 3\"\nID=sample\nID_LIKE=\"ubuntu debian\"\n");
  auto r = RunChild("EmptyPluginPath", {{"SONAVEL_GST_OS_RELEASE", (dir / "os-release").string()},
                                        {"GST_PLUGIN_SYSTEM_PATH_1_0", (dir / "plugins").string()},
                                        {"GST_PLUGIN_SYSTEM_PATH", (dir / "plugins").string()},
                                        {"GST_PLUGIN_PATH_1_0", ""},
                                        {"GST_PLUGIN_PATH", ""},
                                        {"GST_REGISTRY_1_0", (dir / "registry.bin").string()},
                                        {"GST_REGISTRY", (dir / "registry.bin").string()},
                                        {"XDG_DATA_HOME", (dir / "data").string()},
                                        {"HOME", dir.Path().string()}});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(
      r.out,
      HasSubstr("text=platform: missing AAC decoder: linux: no GStreamer elements for ADTS AAC\n"));
  EXPECT_THAT(r.out, HasSubstr("code=codec_missing\n"));
  EXPECT_THAT(r.out, HasSubstr("codec=1\n"));
  const std::string install =
      "sudo apt install gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav";
  EXPECT_THAT(r.out, HasSubstr("hint=Ubuntu / Debian|" + install + "|\n"));
  EXPECT_THAT(r.out, HasSubstr("decode=1\n"));
  EXPECT_THAT(r.out, HasSubstr("check=missing|" + install + "\n"));
}

TEST(GStreamerMissing, NoCoreLibrary) {
  auto r = RunChild("NoCoreLibrary", {});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out,
              HasSubstr("text=platform: missing AAC decoder: linux: libgstreamer-missing-1.0.so.0: "
                        "cannot open shared object file"));
  EXPECT_THAT(r.out, HasSubstr("codec=1\n"));
}

// The child `test` decoding the ADTS file `adts`, its appsink functions the
// stand-in's, which pass them on and note or stick as the child asks.
sonavel::testing::ProgramResult runOnStandInAppsink(const std::string& test,
                                                    const std::filesystem::path& adts) {
  return RunChild(
      test, {{"SONAVEL_FAKE_GSTAPP", SONAVEL_FAKE_GSTAPP}, {"SONAVEL_GST_AAC", adts.string()}});
}

// Before the end of input a pull never waits (the player pushes more input
// instead); after it each pull waits up to 5 s for the pipeline to drain,
// so a slow pipeline is not taken for one that gave up. The stream is read
// to its end through appsink's own end of stream.
TEST(GStreamerAAC, PullsWaitOnlyOnceTheInputEnded) {
  SKIP_WITHOUT_GSTREAMER();
  sonavel::testing::TempDir dir;
  auto adts = Encode(dir, "tone.aac", {"-f", "adts"});
  auto r = runOnStandInAppsink("PullTimeOuts", adts);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("end=eof\n"));
  EXPECT_THAT(r.out, HasSubstr("before=0\n"));
  EXPECT_THAT(r.out, HasSubstr("after=5000000000\n"));
  std::vector<float> want = FFmpegDecode(adts);
  EXPECT_THAT(r.out, HasSubstr("frames=" + std::to_string(want.size() / 2) + "\n"));
}

// A pipeline that neither gives PCM nor ends once its input is over fails
// the read, and the decoder stays failed though PCM turns up later; before
// the end of input the same silence only means that no PCM is ready yet.
TEST(GStreamerAAC, APipelineStuckAfterTheInputEndedFails) {
  SKIP_WITHOUT_GSTREAMER();
  sonavel::testing::TempDir dir;
  auto r = runOnStandInAppsink("StuckAfterTheInputEnded", Encode(dir, "tone.aac", {"-f", "adts"}));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("early=0|\n"));
  EXPECT_THAT(r.out, HasSubstr("stuck=0|linux: GStreamer gave no PCM and no end of stream\n"));
  EXPECT_THAT(r.out, HasSubstr("after=0|linux: GStreamer gave no PCM and no end of stream\n"));
}

}  // namespace
}  // namespace sonavel::platform::host
