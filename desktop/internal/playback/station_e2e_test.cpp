// The radio end to end: a loopback Icecast mount fed by ffmpeg, played as an
// approved custom station through the coordinator, the station pipeline,
// stream input, the MP3 decoder and the real-time reader into a PulseAudio
// null sink whose monitor is recorded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "contracts/flakeid/flakeid.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/tone.h"

namespace sonavel::playback {
namespace {

using ::sonavel::testing::IsOkAndHolds;
using testing::Icecast;

class Approve : public LocalNetworkGate {
 public:
  bool Approved(const std::string&, const std::string&) override { return true; }
  bool Confirm(const base::Context&, const LocalNetworkRequest&) override { return false; }
};

class StationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("parec");
    SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    auto pulse = testing::PulseServer::Start();
    ASSERT_THAT(pulse, IsOk());
    pulse_.emplace(std::move(*pulse));
    pulse_->SetEnv();
    auto ice = Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast did not start: " << ice.error().Text();
    ice_ = std::move(*ice);
    ASSERT_THAT(ice_->Feed(), IsOk());
  }
  void TearDown() override {
    if (c_) c_->Close();
  }

  // A coordinator over the real pipeline and output; `tweak` adjusts both.
  void Make(std::function<void(Config&, Pipeline&)> tweak = nullptr) {
    pipe_ = DefaultPipeline();
    Config cfg{.Open = pipe_->Opener(), .Output = std::make_shared<DeviceOutput>()};
    cfg.Emit = [ev = events_](diag::Event e) { (*ev)(std::move(e)); };
    cfg.OpenLive = pipe_->LiveDecoder();
    pipe_->OnReadBytes = [read = read_](uint64_t, size_t n) { *read += static_cast<int64_t>(n); };
    if (tweak) tweak(cfg, *pipe_);
    c_ = New(std::move(cfg));
    c_->SetLocalNetworkGate(std::make_shared<Approve>());
  }
  // Every wait returns as soon as its event happens; the limit is only a
  // safety net, wide enough for a machine loaded several times over.
  bool WaitStage(Stage s, std::chrono::milliseconds limit = kLimit) {
    return Eventually([&] { return c_->Snapshot().Stage == s; }, limit);
  }
  bool WaitTitle(std::string_view title) {
    return Eventually([&] { return c_->Snapshot().Title == title; }, kLimit);
  }
  // Sets the mount's title and waits until the player has read three ICY
  // metadata intervals (Icecast's 16,000 bytes) of the stream after it:
  // Icecast writes a new title into each listener's stream at its next
  // interval, so by then the title has been read (into the time-shift ring
  // when paused). The stream comes in real time: about three seconds.
  void SetTitleAndReadOn(std::string_view title) {
    const int64_t from = *read_;
    ASSERT_THAT(ice_->SetTitle(title), IsOk());
    ASSERT_TRUE(Eventually([&] { return *read_ >= from + 3 * 16000; }, kLimit))
        << "the stream stopped coming";
  }
  // The server's count of listeners on the mount, once it settles on
  // `want` (a closed connection is noticed at the server's next write).
  bool ListenersBecome(int want) {
    return Eventually(
        [&] {
          base::Result<int> n = ice_->Listeners();
          return n.has_value() && *n == want;
        },
        kLimit);
  }

  static constexpr std::chrono::milliseconds kLimit = 60s;
  std::vector<std::string> Stages() {
    std::vector<std::string> out;
    for (const diag::Event& e : events_->Of("transition")) out.push_back(fakes::TextAttr(e, "to"));
    return out;
  }

  const std::string station_ = contracts::flakeid::Format("cs", 987654321098);
  base::FakeClock clock_;      // the coordinator's timers, where a test asks for it
  base::FakeClock ringClock_;  // the time-shift rings' clock, where a test asks for it
  std::optional<testing::PulseServer> pulse_;
  std::unique_ptr<Icecast> ice_;
  std::shared_ptr<Pipeline> pipe_;
  std::shared_ptr<fakes::Events> events_ = std::make_shared<fakes::Events>();
  // Bytes the player has read from the network.
  std::shared_ptr<std::atomic<int64_t>> read_ = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<Coordinator> c_;
};

TEST_F(StationE2E, TheRadioPlaysWithItsTitle) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  Make();
  c_->Play(station_, ice_->Url("/tone.mp3"));
  ASSERT_TRUE(WaitStage(Stage::kPlaying)) << String(c_->Snapshot().Stage);
  Snapshot s = c_->Snapshot();
  EXPECT_EQ(s.State, State::kPlaying);
  EXPECT_EQ(s.Stream.Codec, "mp3");
  EXPECT_EQ(s.Stream.ContentType, "audio/mpeg");
  // ffmpeg's source announces no bit rate to Icecast; the frames carry it.
  EXPECT_EQ(s.Stream.Bitrate, 128);
  EXPECT_THAT(Stages(), ::testing::ElementsAre("connecting", "buffering", "playing"));

  ASSERT_THAT(ice_->SetTitle("E2E Band - First Song"), IsOk());
  EXPECT_TRUE(WaitTitle("E2E Band - First Song")) << c_->Snapshot().Title;

  // A title sent during a pause is held until the audio behind it is heard:
  // it is read from the stream while paused, and still not shown.
  c_->Pause();
  ASSERT_EQ(c_->Snapshot().Stage, Stage::kPausedConnected);
  SetTitleAndReadOn("E2E Band - Second Song");
  EXPECT_EQ(c_->Snapshot().Title, "E2E Band - First Song");
  c_->Resume();
  EXPECT_TRUE(WaitTitle("E2E Band - Second Song")) << c_->Snapshot().Title;
  c_->Stop();
  rec.Stop();

  std::vector<float> heard = testing::PulseServer::Samples(rec);
  testing::ToneSpan t = testing::FindTone(heard, 48000);
  ASSERT_TRUE(t.found) << "the monitor recorded no tone";
  ASSERT_GT(t.last - t.first, size_t(2 * 48000)) << "seconds of the tone";
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.first + 4800, t.first + 48000), 440, 3);
  EXPECT_GT(t.gaps, 100) << "the pause (three seconds of stream) is heard as silence";
}

TEST_F(StationE2E, MissingMountFailsAtOnce) {
  Make();
  c_->Play(station_, ice_->Url("/nope.mp3"));
  ASSERT_TRUE(WaitStage(Stage::kFailed));
  Snapshot s = c_->Snapshot();
  EXPECT_EQ(s.Code, "stationRemoved");
  EXPECT_EQ(s.Status, 404);
  EXPECT_EQ(s.Err, ErrorKind::kNotFound);
  EXPECT_EQ(s.Action, Action::kReportProblem);
  EXPECT_TRUE(events_->Of("retry").empty()) << "a first connect failure does not retry";
}

TEST_F(StationE2E, StoppedServerReconnectsWithJitteredBackOff) {
  base::FakeClock& clock = clock_;  // the coordinator's timers; the rest runs in real time
  Make([&](Config& cfg, Pipeline&) {
    cfg.AfterFunc = ClockAfterFunc(clock);
    cfg.Now = ClockNow(clock);
  });
  c_->Play(station_, ice_->Url("/tone.mp3"));
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  ice_->Stop();
  ASSERT_TRUE(WaitStage(Stage::kReconnecting)) << String(c_->Snapshot().Stage);
  Snapshot r = c_->Snapshot();
  EXPECT_EQ(r.State, State::kReconnecting);
  EXPECT_EQ(r.Attempt, 1);
  EXPECT_EQ(r.Code, "connectionFailed");

  // Three reconnects against the stopped server, each after its jittered wait.
  const Duration base[] = {0s, 1s, 2s, 4s};
  for (int k = 1; k <= 3; ++k) {
    Duration wait = c_->Snapshot().RetryIn;
    EXPECT_GE(wait, base[k - 1] * 8 / 10) << k;
    EXPECT_LE(wait, base[k - 1] * 12 / 10) << k;
    clock.Advance(wait);
    ASSERT_TRUE(Eventually([&] { return c_->Snapshot().Attempt == k + 1; }))
        << "attempt " << k << " " << String(c_->Snapshot().Stage);
  }
  ASSERT_THAT(ice_->Restart(), IsOk());
  Duration wait = c_->Snapshot().RetryIn;
  EXPECT_GE(wait, 3200ms);
  EXPECT_LE(wait, 4800ms);
  clock.Advance(wait);
  ASSERT_TRUE(WaitStage(Stage::kPlaying)) << String(c_->Snapshot().Stage);
  EXPECT_EQ(c_->Snapshot().State, State::kPlaying);
  std::vector<diag::Event> retries = events_->Of("retry");
  ASSERT_EQ(retries.size(), 4u);
  for (size_t i = 0; i < retries.size(); ++i) {
    EXPECT_EQ(fakes::IntAttr(retries[i], "attempt"), static_cast<int64_t>(i + 1));
  }
}

// The pause deadline on the rings' own clock: just before it the
// connection is held (the server still counts its listener), at it the
// connection is closed (the server counts none), and resuming connects
// again in a new generation.
TEST_F(StationE2E, PauseBeyondTheDeadlineDisconnectsAndResumeReconnects) {
  base::FakeClock& ringClock = ringClock_;  // the time-shift rings' pause deadline
  Make([&](Config&, Pipeline& p) { p.Retention.Clock = &ringClock; });
  c_->SetPauseDeadline(5min);
  c_->Play(station_, ice_->Url("/tone.mp3"));
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  ASSERT_TRUE(ListenersBecome(1)) << "the player's connection, and no other";
  uint64_t g = c_->Snapshot().Gen;
  c_->Pause();
  ASSERT_EQ(c_->Snapshot().Stage, Stage::kPausedConnected);
  ASSERT_TRUE(ringClock.BlockUntilTimers(1));

  ringClock.Advance(5min - 1s);  // the deadline's timer is not due yet
  EXPECT_EQ(c_->Snapshot().Stage, Stage::kPausedConnected);
  EXPECT_THAT(ice_->Listeners(), IsOkAndHolds(1)) << "the connection is held";

  ringClock.Advance(1s);
  ASSERT_TRUE(WaitStage(Stage::kPausedDisconnected));
  EXPECT_TRUE(ListenersBecome(0)) << "the connection was not closed";

  c_->Resume();
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  EXPECT_GT(c_->Snapshot().Gen, g);
  EXPECT_EQ(c_->Snapshot().Delay, Duration::zero());
  EXPECT_TRUE(ListenersBecome(1));
}

// Time shift on real time: after a pause of five seconds the audio plays
// five seconds behind the stream, so a title sent then is heard five
// seconds after it was sent; after skipping to live, a title is heard as
// soon as it arrives. Load can only make a title later, never earlier, so
// the first bound holds however busy the machine; the second compares the
// two delays with each other. The server sends no burst of past audio to a
// new listener, which would itself put a player seconds behind the source.
TEST_F(StationE2E, TimeShiftPlaysBehindLiveUntilSkipToLive) {
  auto live = Icecast::Start({.burst = false});
  if (!live) GTEST_SKIP() << live.error().Text();
  ice_ = std::move(*live);
  ASSERT_THAT(ice_->Feed(), IsOk());
  Make();
  c_->Play(station_, ice_->Url("/tone.mp3"));
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  c_->Pause();
  std::this_thread::sleep_for(5s);  // the pause itself, not a wait for anything
  c_->Resume();
  ASSERT_EQ(c_->Snapshot().Stage, Stage::kPlaying);
  const Duration delay = c_->Snapshot().Delay;
  EXPECT_GE(delay, 5s);

  auto sent = std::chrono::steady_clock::now();
  ASSERT_THAT(ice_->SetTitle("Behind - Live"), IsOk());
  ASSERT_TRUE(WaitTitle("Behind - Live"));
  const auto behind = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(behind, delay - 1s) << "heard before the audio behind it could play";

  c_->SkipToLive();
  EXPECT_EQ(c_->Snapshot().Delay, Duration::zero());
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  EXPECT_EQ(c_->Snapshot().Delay, Duration::zero());
  sent = std::chrono::steady_clock::now();
  ASSERT_THAT(ice_->SetTitle("On - Time"), IsOk());
  ASSERT_TRUE(WaitTitle("On - Time"));
  const auto onTime = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(onTime + 2s, behind) << "on time: " << onTime.count()
                                 << " ns, behind: " << behind.count();
}

// Two stations selected in quick succession: only the second one plays.
TEST_F(StationE2E, TheNewestSelectionWins) {
  auto second = Icecast::Start({.hz = 880});
  if (!second) GTEST_SKIP() << second.error().Text();
  ASSERT_THAT((*second)->Feed(), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ChildPeer rec, pulse_->Record());
  Make();
  std::string other = contracts::flakeid::Format("cs", 987654321099);
  c_->Play(station_, ice_->Url("/tone.mp3"));
  c_->Play(other, (*second)->Url("/tone.mp3"));
  ASSERT_TRUE(WaitStage(Stage::kPlaying));
  EXPECT_EQ(c_->Snapshot().StationID, other);
  std::this_thread::sleep_for(2s);
  c_->Stop();
  rec.Stop();
  std::vector<float> heard = testing::PulseServer::Samples(rec);
  testing::ToneSpan t = testing::FindTone(heard, 48000);
  ASSERT_TRUE(t.found);
  // 880 Hz, not the first station's 440 Hz (a loaded machine's dropouts may
  // pull the estimate down a little).
  EXPECT_NEAR(testing::Frequency(heard, 48000, t.first + 4800, t.last - 4800), 880, 100)
      << "the first selection never reached the output";
}

}  // namespace
}  // namespace sonavel::playback
