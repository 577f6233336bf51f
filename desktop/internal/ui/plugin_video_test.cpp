// The video controller over a scripted engine and a fake clock: phases,
// progress throttling and caps, the start position, epochs, failed
// addresses, volume, rates and relative seeks.
#include "ui/plugin_video.h"

#include "ui/plugin_test_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sonavel::ui {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Phases, "next" and "previous" are stored with package, view, epoch and revision, for example
// "playing com.example.tv/player 3.7" for epoch 3 and revision 7. Progress and rates are stored by
// value alone.
struct sink : PluginVideoEvents, PluginVideoProgressEvents {
  std::vector<std::string> got;
  void PluginVideoEvent(const std::string& pkg, const std::string& view, uint64_t epoch,
                        uint64_t rev, const std::string& ev) override {
    got.push_back(ev + " " + pkg + "/" + view + " " + std::to_string(epoch) + "." +
                  std::to_string(rev));
  }
  void PluginVideoProgress(const std::string&, const std::string&, uint64_t, uint64_t, int64_t pos,
                           int64_t dur) override {
    got.push_back("progress " + std::to_string(pos) + "/" + std::to_string(dur));
  }
  void PluginVideoRate(const std::string&, const std::string&, uint64_t, uint64_t,
                       double r) override {
    got.push_back("rate " + std::to_string(r));
  }
  // Hands over the list and leaves it empty, so each check sees just what was reported since the
  // last one.
  std::vector<std::string> take() { return std::exchange(got, {}); }
};

// Implements the phase interface and not the progress one, so the controller has nowhere to send
// progress or rates.
struct phasesOnly : PluginVideoEvents {
  std::vector<std::string> got;
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string& ev) override {
    got.push_back(ev);
  }
};

// `extra` carries settings such as StartAt, Paused or Rate. Its address is always replaced by
// `url`, and its title is kept unless it is empty.
PluginWindowModel modelOf(std::string url, uint64_t epoch = 1, uint64_t rev = 1,
                          PluginVideoView extra = {}) {
  PluginVideoView v = std::move(extra);
  v.URL = std::move(url);
  if (v.Title.empty()) v.Title = "Clip";
  PluginView view{.Package = "com.example.tv",
                  .ID = "player",
                  .Type = "video.player/1",
                  .Revision = rev,
                  .Epoch = epoch};
  view.Video = std::make_shared<PluginVideoView>(v);
  return PluginWindowModel{.Package = "com.example.tv", .Views = {view}};
}

class Controller : public ::testing::Test {
 protected:
  // The opener notes each address before deciding, so refused ones are in `opened` too. An address
  // containing "bad" gives an error. Otherwise the test and the engine share one `scripted`
  // object, so a test can move the position or set `ended` after the controller has taken the
  // engine.
  Controller()
      : c_(
            [this](const std::string& url) -> base::Result<std::unique_ptr<VideoEngine>> {
              opened.push_back(url);
              if (url.find("bad") != std::string::npos) {
                return std::unexpected(base::Error(base::ErrorId{"test: refused"}));
              }
              eng = std::make_shared<scripted>();
              if (withRate) return std::make_unique<rateEngine>(eng);
              return std::make_unique<fakeEngine>(eng);
            },
            &out) {
    // The controller reads `now` through this, so time moves only when a test calls at().
    c_.SetClock([this] { return now; });
  }
  // Absolute, not a step: at(5) is five seconds after the start however often the clock was set
  // before.
  void at(int s) { now = std::chrono::system_clock::time_point{} + seconds(1000 + s); }

  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point{} + seconds(1000);
  sink out;
  std::shared_ptr<scripted> eng;
  std::vector<std::string> opened;
  // Read when an engine is opened, so a test must set it before Apply().
  bool withRate = true;
  // Declared last: it is built after the members its opener and sink refer to, and destroyed
  // before them.
  PluginVideoController c_;
};

TEST_F(Controller, PlaysPausesAndReportsPhasesOnce) {
  c_.Apply(modelOf("https://v.example/a.mp4", 3, 7));
  EXPECT_THAT(out.take(), ElementsAre("playing com.example.tv/player 3.7"));
  c_.Poll();
  EXPECT_THAT(out.take(), IsEmpty());
  // The clock has not moved since the engine opened, so ordinary progress is not due yet. The
  // progress seen next comes from Pause() itself.
  eng->pos = seconds(2), eng->dur = seconds(10);
  c_.Pause();  // forced progress, then the phase
  EXPECT_THAT(out.take(), ElementsAre("progress 2/10", "paused com.example.tv/player 3.7"));
  c_.Poll();
  EXPECT_THAT(out.take(), IsEmpty());
  PluginVideoState st = c_.State();
  EXPECT_TRUE(st.Open);
  EXPECT_FALSE(st.Playing);
  EXPECT_EQ(st.Title, "Clip");
  EXPECT_TRUE(st.CanRate);
}

// The five seconds run from the last progress sent, or from the opening if there was none. After
// the one at 10, the poll at 16 is due but sends nothing because 10/60 is unchanged. It must not
// restart the interval either: 17 is seven seconds after 10 but just one after 16, and progress is
// expected there.
TEST_F(Controller, ProgressEveryFiveSecondsNeverTwiceTheSame) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  out.take();
  eng->dur = seconds(60);
  struct step {
    int t, pos;
    std::vector<std::string> want;
  } steps[] = {
      {4, 4, {}},                 // less than 5 s after the engine opened
      {5, 5, {"progress 5/60"}},  // the first poll 5 s after
      {7, 7, {}},
      {10, 10, {"progress 10/60"}},
      {16, 10, {}},  // due, but nothing changed
      {17, 17, {"progress 17/60"}},
  };
  for (const step& s : steps) {
    at(s.t);
    eng->pos = seconds(s.pos);
    c_.Poll();
    EXPECT_EQ(out.take(), s.want) << "at " << s.t;
  }
}

// 20 days are 1728000 s and are capped at 864000, which is ten days. A position past the end
// becomes the duration, a negative one becomes 0, and fractions are cut: 1.5 s gives 1. With 0.9 s
// and no duration both values are 0 and nothing is sent.
TEST_F(Controller, ProgressValuesAreCappedAndClamped) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  out.take();
  struct tc {
    VideoDuration pos, dur;
    std::string want;  // "" none
  } cases[] = {
      {seconds(3), std::chrono::hours(24 * 20), "progress 3/864000"},
      {seconds(12), seconds(10), "progress 10/10"},
      {std::chrono::milliseconds(1500), seconds(0), "progress 1/0"},
      {std::chrono::milliseconds(900), seconds(0), ""},  // both 0
      {-seconds(5), seconds(8), "progress 0/8"},
  };
  int t = 0;
  for (const tc& x : cases) {
    // Ten seconds between cases keeps the five-second interval from hiding a result.
    t += 10;
    at(t);
    eng->pos = x.pos, eng->dur = x.dur;
    c_.Poll();
    std::vector<std::string> want;
    if (!x.want.empty()) want.push_back(x.want);
    EXPECT_EQ(out.take(), want) << x.want;
  }
}

TEST_F(Controller, EndReportsPositionEqualToDuration) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  out.take();
  // Cut to whole seconds, 9.8 would be reported as 9/10. At the end the duration is used as the
  // position, so the plugin sees 10/10. No time has passed on the clock, so this progress is sent
  // regardless of the interval.
  eng->pos = std::chrono::milliseconds(9800), eng->dur = seconds(10);
  eng->ended = true, eng->playing = false;
  c_.Poll();
  EXPECT_THAT(out.take(), ElementsAre("progress 10/10", "ended com.example.tv/player 1.1"));
  // The engine still says it has ended, yet the phase is not sent a second time.
  c_.Poll();
  EXPECT_THAT(out.take(), IsEmpty());
}

TEST_F(Controller, StartAtHoldsProgressUntilReachedOrTheUserSeeks) {
  PluginVideoView v;
  v.StartAt = 90, v.HasStartAt = true;
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 1, v));
  // The seek comes before play, so playback does not begin at 0 and then jump.
  EXPECT_THAT(eng->calls, ElementsAre("seek 90", "play"));
  out.take();
  eng->dur = seconds(600);
  eng->pos = seconds(3);  // the player has not got there yet
  // Progress is due by the clock, but 3 s is short of the 90 s asked for. Reporting it would tell
  // the plugin a position the viewer did not choose.
  at(10);
  c_.Poll();
  EXPECT_THAT(out.take(), IsEmpty());
  // 10 s is still below 90 s, so the progress that follows shows that the seek ended the wait, not
  // the position.
  c_.Seek(seconds(10));  // the user's seek ends the wait
  at(20);
  c_.Poll();
  EXPECT_THAT(out.take(), ElementsAre("progress 10/600"));
}

// A phase counts as sent for one epoch. Going from epoch 1 to 2 repeats "playing" with the new
// numbers 2.5, while the engine carries on, since the address is the same.
TEST_F(Controller, ANewEpochSendsThePhaseAgainWithoutReopening) {
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 1));
  out.take();
  c_.Apply(modelOf("https://v.example/a.mp4", 2, 5));
  EXPECT_THAT(out.take(), ElementsAre("playing com.example.tv/player 2.5"));
  EXPECT_THAT(opened, ElementsAre("https://v.example/a.mp4"));
}

TEST_F(Controller, AFailedAddressReportsOnceUntilItChanges) {
  c_.Apply(modelOf("https://bad.example/a.mp4"));
  EXPECT_THAT(out.take(), ElementsAre("failed com.example.tv/player 1.1"));
  EXPECT_TRUE(c_.State().Unavailable);
  EXPECT_FALSE(c_.State().Open);
  // The same address again: no second report, and `opened` shows that the opener was not asked
  // again.
  c_.Apply(modelOf("https://bad.example/a.mp4"));
  c_.Poll();
  EXPECT_THAT(out.take(), IsEmpty());
  EXPECT_THAT(opened, ElementsAre("https://bad.example/a.mp4"));
  // A different address clears the failure, so the controller opens it and plays.
  c_.Apply(modelOf("https://v.example/b.mp4"));
  EXPECT_THAT(out.take(), ElementsAre("playing com.example.tv/player 1.1"));
  // Here the engine fails after it was opened. Poll() finds that out, and the second Poll() must
  // stay silent.
  eng->failed = true;
  c_.Poll();
  c_.Poll();
  EXPECT_THAT(out.take(), ElementsAre("failed com.example.tv/player 1.1"));
}

TEST_F(Controller, ANewAddressSendsTheOldProgressFirst) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  eng->pos = seconds(4), eng->dur = seconds(10);
  // The opener puts the new engine into `eng`, so the old one is kept here to check that it was
  // closed.
  auto old = eng;
  out.take();
  c_.Apply(modelOf("https://v.example/b.mp4"));
  // The old clip's last position goes out before the new clip's phase, although the interval has
  // not passed.
  EXPECT_THAT(out.take(), ElementsAre("progress 4/10", "playing com.example.tv/player 1.1"));
  EXPECT_TRUE(old->closed);
}

TEST_F(Controller, AModelWithoutVideoCloses) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  eng->pos = seconds(4), eng->dur = seconds(10);
  out.take();
  // A model with no views at all. The controller sends the last position, closes the engine and
  // forgets the title.
  c_.Apply(PluginWindowModel{.Package = "com.example.tv"});
  EXPECT_THAT(out.take(), ElementsAre("progress 4/10"));
  EXPECT_TRUE(eng->closed);
  PluginVideoState st = c_.State();
  EXPECT_FALSE(st.Open);
  EXPECT_EQ(st.Title, "");
}

// Paused takes effect when its value changes between models. Revision 2 repeats true and leaves
// the user's Play() alone; revision 3 sets false, so true in revision 4 is a change and pauses
// again.
TEST_F(Controller, PausedIsKeptAsTheUserSetIt) {
  PluginVideoView v;
  v.Paused = true;
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 1, v));
  EXPECT_FALSE(eng->playing);
  c_.Play();  // the user
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 2, v));
  EXPECT_TRUE(eng->playing) << "a repeated Paused leaves the player as the user set it";
  v.Paused = false;
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 3, v));
  v.Paused = true;
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 4, v));
  EXPECT_FALSE(eng->playing);
}

// Set while no engine is open: the value is kept in the controller and given to the engine that
// Apply() opens later. NaN is ignored, so the last case keeps the 0.4 from the one before.
TEST_F(Controller, VolumeClampsAndCarriesToLaterEngines) {
  struct tc {
    double in, want;
  } cases[] = {{-1, 0}, {2, 1}, {0.4, 0.4}, {std::nan(""), 0.4}};
  for (const tc& x : cases) {
    c_.SetVolume(x.in);
    EXPECT_DOUBLE_EQ(c_.State().Volume, x.want) << x.in;
  }
  c_.Apply(modelOf("https://v.example/a.mp4"));
  EXPECT_DOUBLE_EQ(eng->volume, 0.4);
}

TEST_F(Controller, RatesInRangeAreReportedViewRatesAreNot) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  out.take();
  // Too low, too high and not finite: each is dropped without a report, and the rate stays at 1.
  for (double r : {0.2, 5.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    c_.SetRate(r);
  }
  EXPECT_THAT(out.take(), IsEmpty());
  EXPECT_DOUBLE_EQ(c_.State().Rate, 1);
  c_.SetRate(1.5);
  EXPECT_THAT(out.take(), ElementsAre("rate 1.500000"));
  EXPECT_DOUBLE_EQ(eng->rate, 1.5);
  PluginVideoView v;
  // A rate that comes from the view reaches the engine but is not reported back, unlike one set
  // through SetRate().
  v.Rate = 2, v.HasRate = true;
  c_.Apply(modelOf("https://v.example/a.mp4", 1, 2, v));
  EXPECT_DOUBLE_EQ(eng->rate, 2);
  EXPECT_THAT(out.take(), IsEmpty());
}

TEST_F(Controller, AnEngineWithoutRateIgnoresRates) {
  // Makes the opener return an engine without rate support. CanRate is then false and SetRate()
  // changes nothing.
  withRate = false;
  c_.Apply(modelOf("https://v.example/a.mp4"));
  out.take();
  c_.SetRate(1.5);
  EXPECT_THAT(out.take(), IsEmpty());
  EXPECT_FALSE(c_.State().CanRate);
  EXPECT_DOUBLE_EQ(c_.State().Rate, 1);
  EXPECT_EQ(c_.NativePlayer(), 0u);
}

TEST_F(Controller, SeekByStopsAtTheEnds) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  eng->dur = seconds(100);
  eng->pos = seconds(90);
  // 90 + 30 is past the end and stops at 100; below, 10 - 30 is negative and stops at 0.
  c_.SeekBy(seconds(30));
  EXPECT_EQ(eng->pos, seconds(100));
  eng->pos = seconds(10);
  c_.SeekBy(-seconds(30));
  EXPECT_EQ(eng->pos, seconds(0));
}

TEST_F(Controller, PreviousAndNextAreSentOnDemandWithoutChangingThePhase) {
  c_.Apply(modelOf("https://v.example/a.mp4"));
  out.take();
  c_.Next();
  c_.Previous();
  // If Next() or Previous() had replaced the stored phase, this Poll() would send "playing" again.
  c_.Poll();
  EXPECT_THAT(out.take(),
              ElementsAre("next com.example.tv/player 1.1", "previous com.example.tv/player 1.1"));
}

TEST(ControllerSink, ASinkWithoutProgressGetsPhasesOnly) {
  phasesOnly out;
  auto eng = std::make_shared<scripted>();
  PluginVideoController c(
      [&](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        return std::make_unique<rateEngine>(eng);
      },
      &out);
  c.Apply(modelOf("https://v.example/a.mp4"));
  // With a full sink, Pause() would send "progress 3/9" and SetRate() "rate 1.500000"; here both
  // are left out and the two phases remain.
  eng->pos = seconds(3), eng->dur = seconds(9);
  c.Pause();
  c.SetRate(1.5);
  EXPECT_THAT(out.got, ElementsAre("playing", "paused"));
}

// A null sink is allowed. Opening, Next() and Close() each have something to report and must cope
// without a receiver.
TEST(ControllerSink, WithoutASinkNothingIsReported) {
  auto eng = std::make_shared<scripted>();
  PluginVideoController c(
      [&](const std::string&) -> base::Result<std::unique_ptr<VideoEngine>> {
        return std::make_unique<fakeEngine>(eng);
      },
      nullptr);
  c.Apply(modelOf("https://v.example/a.mp4"));
  c.Next();
  c.Close();
  EXPECT_FALSE(c.State().Open);
}

}  // namespace
}  // namespace sonavel::ui
