#include "framework/audio/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/tone.h"

namespace sonavel::framework::audio {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;

// A sine of `frames` frames, then the end.
class ToneSource : public Source {
 public:
  ToneSource(double hz, int64_t frames) : hz_(hz), frames_(frames) {}
  int Channels() const override { return 2; }
  base::Error Close() override {
    closed_ = true;
    return {};
  }
  int64_t Len() const override { return frames_; }
  int SampleRate() const override { return 48000; }
  base::Error SetPosition(int64_t frame) override {
    pos_ = frame;
    return {};
  }
  base::io::ReadResult Read(std::span<float> buf) override {
    size_t n = 0;
    for (; n + 1 < buf.size() && pos_ < frames_; n += 2, ++pos_) {
      buf[n] = buf[n + 1] =
          static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz_ * pos_ / 48000));
    }
    if (pos_ >= frames_) return {n, base::io::EOFError()};
    return {n, {}};
  }
  std::atomic<bool> closed_{false};

 private:
  double hz_;
  int64_t frames_;
  int64_t pos_ = 0;
};

// The frames that are not exact silence, in order.
std::vector<float> NonSilent(const std::vector<float>& stereo) {
  std::vector<float> out;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
    if (stereo[i] != 0.0f || stereo[i + 1] != 0.0f)
      out.insert(out.end(), {stereo[i], stereo[i + 1]});
  }
  return out;
}

// Waits (on real time, as a safety net only) for a flag the player's hooks set.
class Flag {
 public:
  void Set() {
    std::scoped_lock lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(PulsePlayer, PlaysAToneToItsEnd) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::PulseServer pulse, testing::PulseServer::Start());
  pulse.SetEnv();
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse.Record());

  auto src = std::make_shared<ToneSource>(1000, 48000);
  Flag ended;
  std::unique_ptr<Player> p = PulseBackend().NewPlayer(src, {.onEnd = [&] { ended.Set(); }});
  p->SetVolume(1.0);
  p->Play();
  ASSERT_TRUE(ended.Wait());
  // Everything was played: what is heard is the whole source, exactly.
  EXPECT_EQ(p->Position(), 1s);
  p->Close();
  EXPECT_TRUE(src->closed_);
  // What reached the sink is the tone, every sample once and in order. A busy
  // machine may starve the sound server, which then plays silence until the
  // stream is refilled: such pauses are left out of the comparison (the tone
  // itself holds no exact zero after its first frame). The recording reaches
  // the tail of the tone on its own time: wait until it holds all of it.
  std::vector<float> want(2 * 48000);
  ToneSource(1000, 48000).Read(want);
  want = NonSilent(want);
  testing::PulseServer::WaitForSamples(
      rec, [&](const std::vector<float>& s) { return NonSilent(s).size() >= want.size(); });
  rec.Stop();
  std::vector<float> heard = NonSilent(testing::PulseServer::Samples(rec));
  ASSERT_EQ(heard.size(), want.size());
  EXPECT_TRUE(heard == want) << "the recorded tone differs from the one played";
}

// A tone that has no audio until the test opens its gate.
class GatedTone : public ToneSource, public StartGate {
 public:
  using ToneSource::ToneSource;
  bool AudioReady() noexcept override { return open_.load(); }
  base::io::ReadResult Read(std::span<float> buf) override {
    ++reads_;
    return ToneSource::Read(buf);
  }
  std::atomic<bool> open_{false};
  std::atomic<int> reads_{0};
};

// A source that says it has no audio yet is not pulled, and its stream is
// held so that the server does not even wake for it; once it has audio,
// the server plays it from its first frame.
TEST(PulsePlayer, ASourceWithoutAudioYetIsNotPlayedAhead) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("pactl");
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::PulseServer pulse,
                               testing::PulseServer::Start({.pipe = true}));
  pulse.SetEnv();
  auto asleep = [&] {
    for (int i = 0; i < 300 && !pulse.Sleeping(); ++i) std::this_thread::sleep_for(50ms);
    return pulse.Sleeping();
  };
  ASSERT_TRUE(asleep());

  auto src = std::make_shared<GatedTone>(1000, 24000);
  Flag ended;
  std::unique_ptr<Player> p = PulseBackend().NewPlayer(src, {.onEnd = [&] { ended.Set(); }});
  p->SetVolume(1.0);
  p->Play();
  for (int i = 0; i < 300; ++i) {
    auto r = pulse.Pactl({"list", "short", "sink-inputs"});
    if (r && !r->out.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(asleep()) << "the held stream woke the sink";
  const size_t before = pulse.Played().size();
  EXPECT_EQ(src->reads_.load(), 0);

  src->open_ = true;
  ASSERT_TRUE(ended.Wait());
  p->Close();
  std::vector<float> want(2 * 24000);
  ToneSource(1000, 24000).Read(want);
  std::vector<float> played;
  for (int i = 0; i < 400; ++i) {
    played = pulse.Played();
    if (NonSilent(played).size() >= NonSilent(want).size()) break;
    std::this_thread::sleep_for(50ms);
  }
  played.erase(played.begin(), played.begin() + static_cast<ptrdiff_t>(before));
  auto first = std::find_if(played.begin(), played.end(), [](float v) { return v != 0.0f; });
  // Only the server's own wake-up lies before the tone.
  EXPECT_LT(first - played.begin(), 2 * 960) << "samples of silence ahead of the tone";
  EXPECT_TRUE(NonSilent(played) == NonSilent(want)) << "the played tone differs";
}

// A volume change reaches the audio the server already holds: it is
// written again over itself, frame for frame, at the new volume. While the
// player is paused the server holds its whole buffer, unplayed; after the
// volume drops and playing resumes, only the sink's own few milliseconds
// and the rewrite's safety margin still play loud, and every frame of the
// tone arrives once, in order, scaled by a volume that only falls.
TEST(PulsePlayer, AVolumeChangeRewritesWhatTheServerHolds) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::PulseServer pulse, testing::PulseServer::Start());
  pulse.SetEnv();
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse.Record());
  auto src = std::make_shared<ToneSource>(1000, 96000);
  Flag ended;
  std::unique_ptr<Player> p = PulseBackend().NewPlayer(src, {.onEnd = [&] { ended.Set(); }});
  p->SetVolume(1.0);
  p->Play();
  testing::PulseServer::WaitForSamples(
      rec, [](const std::vector<float>& s) { return NonSilent(s).size() > 2 * 19200; });
  p->Pause();
  // Paused once the recording ends in 50 ms of silence after the tone.
  testing::PulseServer::WaitForSamples(rec, [](const std::vector<float>& s) {
    return s.size() > 4800 && std::all_of(s.end() - 4800, s.end(), [](float v) { return v == 0; });
  });
  p->SetVolume(0.25);
  p->Play();
  ASSERT_TRUE(ended.Wait());
  p->Close();

  std::vector<float> want(2 * 96000);
  ToneSource(1000, 96000).Read(want);
  want = NonSilent(want);
  std::vector<float> raw = testing::PulseServer::WaitForSamples(
      rec, [&](const std::vector<float>& s) { return NonSilent(s).size() >= want.size(); });
  rec.Stop();
  std::vector<float> heard = NonSilent(raw);
  ASSERT_EQ(heard.size(), want.size()) << "frames lost or played twice";
  // Where the pause lies in the tone: the tone samples recorded before the
  // longest silence after the tone began. On a loaded machine the sink can
  // run dry for a moment before the pause; the pause itself lasts at least
  // the 50 ms waited for above plus the restart.
  auto first = std::find_if(raw.begin(), raw.end(), [](float v) { return v != 0; });
  size_t zeros = 0, tone = 0, longest = 0, beforePause = 0;
  // Only silences the tone resumes after count: the recording may end in one.
  for (auto it = first; it != raw.end(); ++it) {
    if (*it == 0) {
      ++zeros;
      continue;
    }
    if (zeros > longest) {
      longest = zeros;
      beforePause = tone;
    }
    zeros = 0;
    ++tone;
  }
  size_t resumed = beforePause;  // samples (not frames) of the tone before the pause
  float last = 1.0f;
  size_t loudAfter = 0;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (std::abs(want[i]) < 0.05f) continue;
    float ratio = heard[i] / want[i];
    ASSERT_LE(ratio, last + 1e-3f) << "the volume rose again at sample " << i;
    last = ratio;
    if (i >= resumed && ratio > 0.3f) ++loudAfter;
  }
  EXPECT_NEAR(last, 0.25f, 1e-3f);
  // The sink's 10 ms and the rewrite's 20 ms margin, in samples; without the
  // rewrite the whole buffer (150 ms) would still play loud.
  EXPECT_LT(loudAfter, size_t(2 * 2400)) << "samples at the old volume after resuming";
}

// A process that never plays holds no libpulse (nor libsndfile and the
// codecs it brings); the first player opens it, and its answer (here: no
// server) comes back as from a library linked with the program.
TEST(PulsePlayer, TheLibraryIsOpenedByTheFirstPlayer) {
  // In a process of its own: the other tests of this program open it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (testing::Mapped("libpulse")) {
          std::fputs("libpulse mapped before any player\n", stderr);
          std::exit(1);
        }
        ::setenv("PULSE_SERVER", "unix:/nonexistent/sonavel-test/native", 1);
        Flag failed;
        base::Error err;
        std::unique_ptr<Player> p = PulseBackend().NewPlayer(
            std::make_shared<ToneSource>(1000, 48000), {.onFailure = [&](const base::Error& e) {
              err = e;
              failed.Set();
            }});
        p->Play();
        if (!failed.Wait() || !base::Is(err, ErrUnavailable)) {
          std::fprintf(stderr, "played without a server: %s\n", err.Text().c_str());
          std::exit(2);
        }
        p->Close();
        if (!testing::Mapped("libpulse")) {
          std::fputs("libpulse not mapped after a player\n", stderr);
          std::exit(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PulsePlayer, NoSoundServerIsReported) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/sonavel-test/native", 1);
  auto src = std::make_shared<ToneSource>(1000, 48000);
  Flag failed;
  base::Error err;
  std::unique_ptr<Player> p =
      PulseBackend().NewPlayer(src, {.onFailure = [&](const base::Error& e) {
                                 err = e;
                                 failed.Set();
                               }});
  p->Play();
  ASSERT_TRUE(failed.Wait());
  EXPECT_THAT(err, ErrorIs(ErrUnavailable));
  p->Close();
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace sonavel::framework::audio
