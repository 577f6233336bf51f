/*
 * Runs the probe against a scripted decoder and checks the bytes of the built-in fragment. Fake
 * plays the decoder, with switches for silence, a write error and a blocked Read, and Giving wraps
 * it as an Opener. The tests keep a shared pointer to the Fake, so they can look at it after the
 * probe has dropped its decoder. The deadline test uses a fake clock and a gate to make the decode
 * finish late.
 */
#include "platform/probe/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "testing/matchers.h"

namespace sonavel::platform::probe {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;

// A push decoder that gives `frames` sample frames of `f`, optionally
// blocking in its first Read until released.
class Fake final : public Decoder {
 public:
  Fake(platform::Format f, int64_t frames) : f_(f), left_(frames) {}
  base::Error Close() override {
    closed.store(true);
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  platform::Format Format() const override { return f_; }
  base::io::ReadResult Write(std::span<const std::byte> in) override {
    written += in.size();
    return {in.size(), writeErr};
  }
  base::io::ReadResult Read(std::span<float> out) override {
    // Blocks while the gate is false; once it is true, later reads pass straight through.
    if (gate) gate->wait(false);
    if (silent) return {0, {}};
    if (left_ <= 0) return {0, base::io::EOFError()};
    // n counts frames while the returned size counts samples, so a stereo read into 4096 floats
    // uses up 2048 frames and reports 4096.
    size_t ch = static_cast<size_t>(f_.Channels);
    size_t n = std::min<size_t>(out.size() / ch, static_cast<size_t>(left_));
    left_ -= static_cast<int64_t>(n);
    return {n * ch, {}};
  }

  base::Error writeErr;
  bool silent = false;
  std::atomic<bool>* gate = nullptr;
  size_t written = 0;
  // Atomic because the decode task sets it while the deadline test polls it from its own thread.
  std::atomic<bool> closed{false};

 private:
  platform::Format f_;
  int64_t left_;
};

Opener Giving(std::shared_ptr<Fake> f) {
  return [f]() -> base::Result<std::unique_ptr<Decoder>> {
    // The probe owns and destroys its decoder, so it gets this forwarding object and the Fake
    // outlives it.
    struct Ref final : Decoder {
      std::shared_ptr<Fake> f;
      base::Error Close() override { return f->Close(); }
      base::Error CloseWrite() override { return f->CloseWrite(); }
      platform::Format Format() const override { return f->Format(); }
      base::io::ReadResult Write(std::span<const std::byte> in) override { return f->Write(in); }
      base::io::ReadResult Read(std::span<float> out) override { return f->Read(out); }
    };
    auto r = std::make_unique<Ref>();
    r->f = f;
    return std::unique_ptr<Decoder>(std::move(r));
  };
}

TEST(Fragment, IsThirteenMonoLCFramesAt44100) {
  std::span<const std::byte> b = Fragment();
  size_t at = 0;
  int frames = 0;
  // An ADTS header without CRC is 7 bytes long, and fewer bytes than that can't start another
  // frame.
  while (at + 7 <= b.size()) {
    auto u = [&](size_t i) { return static_cast<uint8_t>(b[at + i]); };
    ASSERT_EQ(u(0), 0xFF);
    EXPECT_EQ(u(1), 0xF9);                             // sync, MPEG-2, layer 0, no CRC
    EXPECT_EQ(u(2) >> 6, 1);                           // AAC-LC
    EXPECT_EQ((u(2) >> 2) & 0xF, 4);                   // 44,100 Hz
    EXPECT_EQ(((u(2) & 1) << 2) | (u(3) >> 6), 1);     // mono
    EXPECT_EQ(((u(5) & 0x1F) << 6) | (u(6) >> 2), 0);  // buffer fullness 0
    EXPECT_EQ(u(6) & 3, 0);                            // one raw data block
    // The 13-bit frame length spans three bytes and includes the header, so adding it lands on the
    // next one. Bytes 3 to 5 with low bits 0, 0x20 and 0x5F give 0 + 256 + 2 = 258.
    at += ((u(3) & 3) << 11) | (u(4) << 3) | (u(5) >> 5);
    ++frames;
  }
  EXPECT_EQ(at, b.size());
  EXPECT_EQ(frames, 13);
}

TEST(ProbeAAC, JudgesTheDecodedAudio) {
  // Exactly the lowest accepted count. With a buffer of 4096 it arrives as 4096 + 4096 + 2833
  // frames, then the end of stream.
  auto good = std::make_shared<Fake>(platform::Format{44100, 1}, 11025);
  Result r = AAC(base::Context::Background(), Giving(good));
  EXPECT_EQ(r.Status, Status::kOk);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(good->written, Fragment().size());
  EXPECT_TRUE(good->closed.load());

  // Each row breaks one condition: the rate, the channel count, or the length by a single frame.
  // 13312 is 13 frames of 1,024 samples.
  struct Case {
    platform::Format f;
    int64_t frames;
    std::string want;
  } cases[] = {
      {{48000, 1},
       13312,
       "probe: decoded 13312 frames at 48000 Hz, 1 channels; want ≥ 11025 at 44100 Hz, 1 channels"},
      {{44100, 2},
       13312,
       "probe: decoded 13312 frames at 44100 Hz, 2 channels; want ≥ 11025 at 44100 Hz, 1 channels"},
      {{44100, 1},
       11024,
       "probe: decoded 11024 frames at 44100 Hz, 1 channels; want ≥ 11025 at 44100 Hz, 1 channels"},
  };
  for (const Case& c : cases) {
    auto f = std::make_shared<Fake>(c.f, c.frames);
    r = AAC(base::Context::Background(), Giving(f));
    EXPECT_EQ(r.Status, Status::kMissing);
    EXPECT_THAT(r.Err, ErrorHasText(c.want));
    // Audio of the wrong shape is no missing component, so there is no advice to show.
    EXPECT_EQ(r.Hint, InstallHint{});
    EXPECT_TRUE(f->closed.load());
  }
  auto silent = std::make_shared<Fake>(platform::Format{44100, 1}, 0);
  // Read now gives neither samples nor an end, so the probe has to stop at its own limit on empty
  // reads.
  silent->silent = true;
  EXPECT_THAT(AAC(base::Context::Background(), Giving(silent)).Err,
              ErrorHasText("probe: the decoder gives no PCM and no end of stream"));
  auto broken = std::make_shared<Fake>(platform::Format{44100, 1}, 0);
  broken->writeErr = base::Error::New("linux: GStreamer: broken");
  EXPECT_THAT(AAC(base::Context::Background(), Giving(broken)).Err,
              ErrorHasText("linux: GStreamer: broken"));
}

TEST(ProbeAAC, MissingComponentCarriesItsHint) {
  InstallHint hint{"Fedora", "sudo dnf install gstreamer1-plugin-libav", "", true, false};
  // The opener itself fails, so no decoder exists and the hint must travel inside the error.
  // Capturing by reference works because the background context doesn't end, so AAC waits for the
  // task.
  Opener missing = [&]() -> base::Result<std::unique_ptr<Decoder>> {
    return MissingComponent(
        {"AAC decoder", hint, base::Error::New("linux: no GStreamer elements for ADTS AAC")});
  };
  Result r = AAC(base::Context::Background(), missing);
  EXPECT_EQ(r.Status, Status::kMissing);
  EXPECT_EQ(r.Hint, hint);
  EXPECT_THAT(r.Err, ErrorIs(ErrCodecMissing));
  EXPECT_EQ(String(r.Status), "missing");
  EXPECT_EQ(String(Status::kOk), "ok");
  EXPECT_EQ(String(static_cast<Status>(7)), "unknown");
}

TEST(ProbeAAC, DeadlineGivesUnknownAndTheLateDecodeCloses) {
  // Time moves when the test advances the clock, so the 500 ms deadline needs no real waiting.
  base::FakeClock clock;
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), clock, std::chrono::milliseconds(500));
  std::atomic<bool> gate{false};
  auto slow = std::make_shared<Fake>(platform::Format{44100, 1}, 11025);
  slow->gate = &gate;
  // AAC blocks this thread, so the clock has to be moved from another one.
  std::thread advance([&] { clock.Advance(std::chrono::milliseconds(500)); });
  Result r = AAC(ctx, Giving(slow));
  advance.join();
  cancel();
  EXPECT_EQ(r.Status, Status::kUnknown);
  EXPECT_THAT(r.Err, ErrorIs(base::ErrDeadlineExceeded));
  EXPECT_EQ(r.Hint, InstallHint{});
  // The decode finishes on its own and closes its decoder.
  gate.store(true);
  // A thread blocked in an atomic wait needs a notification; the store alone need not wake it.
  gate.notify_all();
  // Polls for up to about 10 seconds of real time. Waiting for the close also keeps gate, a local,
  // alive until the late reads are done with it.
  for (int i = 0; i < 1000 && !slow->closed.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(slow->closed.load());
}

}  // namespace
}  // namespace sonavel::platform::probe
