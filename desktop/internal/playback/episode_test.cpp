// The episode slot: start positions, restores, saved positions and their
// order, speed, stop-at-end, seeks and stalls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/io/io.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

using ::testing::ElementsAre;

// Drives the coordinator's episode slot on a fake clock, with fake sessions and a fake output, and
// checks what reaches the screen, the opener and the position sink. This sink records each save
// and can be slowed or blocked, which shows how the coordinator copes with slow storage. Saves
// arrive from another thread, so tests wait for a count before they read the list. PlayEp takes an
// episode from request to playing, and the tests then move the fake voice's position, end the
// output or advance the clock.
class Sink : public EpisodePositionSink {
 public:
  void SaveEpisodePosition(const EpisodePosition& p) override {
    // Sleeps before taking the lock, so Saved() can still be called while a slow save is under
    // way.
    if (slow != Duration::zero()) std::this_thread::sleep_for(slow);
    {
      std::unique_lock lock(mu);
      // The wait gives up the mutex, which lets Release() set the flag and lets readers look at
      // the list.
      cv.wait(lock, [&] { return !block; });
      saved.push_back(p);
    }
    // Counted after the lock is gone: a test that sees the number knows the save has left the
    // critical section, not merely that it was recorded.
    ++returned;
  }
  std::vector<EpisodePosition> Saved() {
    std::scoped_lock lock(mu);
    return saved;
  }
  bool WaitFor(size_t n) {
    return Eventually([&] { return Saved().size() >= n; });
  }
  std::vector<std::string> Reasons() {
    std::vector<std::string> out;
    for (const EpisodePosition& p : Saved()) out.emplace_back(String(p.Reason));
    return out;
  }
  void Release() {
    {
      std::scoped_lock lock(mu);
      block = false;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  bool block = false;
  Duration slow{0};
  std::vector<EpisodePosition> saved;
  std::atomic<int> returned{0};
};

Episode Ep(const std::string& key, Duration d = 60s) {
  return {.Key = key,
          .Title = "Title " + key,
          .Show = "Show",
          .URL = "https://pod.example/" + key,
          .Duration = d};
}

// The sink outlives the coordinator (Close saves into it).
struct SinkHolder {
  Sink sink;
};

// Bases are built in the order written and destroyed in reverse. The sink therefore exists when
// Rig's constructor takes its address, and it outlasts the Close in Rig's destructor.
struct EpisodeRig : SinkHolder, Rig {
  EpisodeRig() : Rig([this](Config& c) { c.Positions = &sink; }) {}
  // Plays `ep` and brings its session to playing; the session.
  std::shared_ptr<FakeEpisodeSession> PlayEp(const Episode& ep, Duration start = 0s,
                                             Duration contentDuration = 60s) {
    auto s = std::make_shared<FakeEpisodeSession>();
    s->duration = contentDuration;
    // Queued before PlayEpisode; an empty script would make the opener answer with a plain
    // FakeSession.
    episodes.ThenSession(s);
    c->PlayEpisode(ep, start);
    // The session may report its first audio only once the coordinator has it, so buffering is
    // awaited before Start().
    EXPECT_TRUE(WaitStage(Stage::kBuffering));
    s->Start();
    EXPECT_TRUE(WaitStage(Stage::kPlaying));
    return s;
  }
};

TEST(Episode, StartsThreeSecondsBeforeTheSavedPosition) {
  EpisodeRig rig;
  rig.c->SetRate(1.5);
  rig.c->PlayEpisode(Ep("a"), 2s);
  // Waits for the first open to be recorded, which keeps request 0 and request 1 in a known order.
  // Sessions count from 1, requests from 0.
  ASSERT_TRUE(rig.episodes.Session(1));
  rig.c->PlayEpisode(Ep("b"), 65s);
  ASSERT_TRUE(rig.episodes.Session(2));
  // 2 s less the 3 s rewind would be negative, so the start is held at 0; 65 s gives 62 s.
  EXPECT_EQ(rig.episodes.Request(0).Start, 0s);
  EXPECT_EQ(rig.episodes.Request(1).Start, 62s);
  EXPECT_EQ(rig.episodes.Request(1).Rate, 1.5);
  EXPECT_EQ(rig.episodes.Request(1).Episode.Key, "b");
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Kind, ContentKind::kEpisode);
  EXPECT_EQ(s.Episode.Key, "b");
  EXPECT_EQ(s.StationID, "");
  EXPECT_EQ(s.Rate, 1.5);
}

TEST(Episode, RestoreAndTheFirstResume) {
  struct Case {
    const char* name;
    Duration pos;
    Duration want;
  };
  for (Case c : std::vector<Case>{{"rewinds 3 s", 30s, 27s},
                                  {"half a second before the end", 59500ms, 56500ms},
                                  {"near the start", 1s, 0s}}) {
    SCOPED_TRACE(c.name);
    EpisodeRig rig;
    auto [g, ok] = rig.c->RestoreEpisode(Ep("a"), c.pos);
    ASSERT_TRUE(ok);
    Snapshot s = rig.Snap();
    EXPECT_EQ(s.Gen, g);
    EXPECT_EQ(s.Stage, Stage::kPausedDisconnected);
    EXPECT_EQ(s.Position, c.pos);
    // Restoring only shows the saved place. Nothing is opened until Resume, and the rewind is
    // applied then, not to the position shown.
    EXPECT_EQ(rig.episodes.Count(), 0u);
    rig.c->Resume();
    ASSERT_TRUE(rig.episodes.Session(1));
    EXPECT_EQ(rig.episodes.Request(0).Start, c.want);
  }
  EpisodeRig rig;
  rig.PlayStation();
  // A restore must not replace what is already loaded, so it is refused with generation 0 and the
  // station stays.
  EXPECT_EQ(rig.c->RestoreEpisode(Ep("a"), 30s), (std::pair<uint64_t, bool>{0, false}));
  EXPECT_EQ(rig.Snap().Kind, ContentKind::kStation);
}

TEST(Episode, PlayedToTheEndSavesEndThenSwitch) {
  EpisodeRig rig;
  rig.PlayEp(Ep("a"));
  rig.out->Last()->position = 59s;
  rig.out->End();
  ASSERT_TRUE(rig.WaitStage(Stage::kIdle));
  ASSERT_TRUE(rig.sink.WaitFor(1));
  EpisodePosition end = rig.sink.Saved()[0];
  EXPECT_EQ(end.Reason, SaveReason::kEnd);
  EXPECT_TRUE(end.Ended);
  // The voice stood at 59 s, but an episode that played out is saved at its full duration.
  EXPECT_EQ(end.Position, 60s);
  EXPECT_EQ(end.Duration, 60s);
  EXPECT_EQ(end.Key, "a");
  EXPECT_FALSE(end.SleepStop);
  EXPECT_EQ(rig.Snap().Episode.Key, "a") << "the ended episode stays loaded";

  rig.PlayEp(Ep("b"));
  ASSERT_TRUE(rig.sink.WaitFor(2));
  EpisodePosition sw = rig.sink.Saved()[1];
  EXPECT_EQ(sw.Reason, SaveReason::kSwitch);
  // The switch save repeats the 60 s position without the end mark, and takes the next sequence
  // number.
  EXPECT_FALSE(sw.Ended);
  EXPECT_EQ(sw.Key, "a");
  EXPECT_EQ(sw.Position, 60s);
  EXPECT_EQ(sw.Seq, end.Seq + 1);
}

TEST(Episode, ResumeAfterTheEndStartsOver) {
  EpisodeRig rig;
  rig.PlayEp(Ep("a"));
  rig.out->End();
  ASSERT_TRUE(rig.WaitStage(Stage::kIdle));
  rig.c->Resume();
  ASSERT_TRUE(rig.episodes.Session(2));
  // Neither the end position nor a rewind from it is used: 60 s less 3 s would have asked for 57
  // s.
  EXPECT_EQ(rig.episodes.Request(1).Start, 0s);
}

TEST(Episode, StopAtEnd) {
  EpisodeRig rig;
  rig.c->SetSleepAtEnd(true);
  EXPECT_FALSE(rig.Snap().SleepAtEnd) << "nothing loaded: stays off";
  rig.PlayEp(Ep("a"));
  rig.c->SetSleepTimer(30min);
  rig.c->SetSleepAtEnd(true);
  Snapshot s = rig.Snap();
  EXPECT_TRUE(s.SleepAtEnd);
  EXPECT_EQ(s.SleepIn, Duration::zero()) << "the sleep timer gave way";
  rig.out->End();
  ASSERT_TRUE(rig.sink.WaitFor(1));
  EXPECT_TRUE(rig.sink.Saved()[0].SleepStop);
  // The setting serves for one ending and then turns itself off.
  EXPECT_FALSE(rig.Snap().SleepAtEnd);
}

TEST(Episode, PositionsArriveInOrderWhileTheSinkIsSlow) {
  EpisodeRig rig;
  rig.sink.slow = 30ms;
  rig.PlayEp(Ep("a"));
  uint64_t g = rig.Snap().Gen;
  // Five seeks are issued without waiting, while each save takes at least 30 ms, so they queue up
  // behind the sink.
  for (int i = 1; i <= 5; ++i) ASSERT_THAT(rig.c->SeekAt(g, std::chrono::seconds(i * 10)), IsOk());
  ASSERT_TRUE(rig.sink.WaitFor(5));
  std::vector<EpisodePosition> saved = rig.sink.Saved();
  for (size_t i = 0; i < saved.size(); ++i) {
    // Numbers start at 1 and have no gaps, which shows that no seek was dropped or merged and that
    // starting the episode saved nothing.
    EXPECT_EQ(saved[i].Seq, i + 1);
    EXPECT_EQ(saved[i].Reason, SaveReason::kSeek);
    EXPECT_EQ(saved[i].Position, std::chrono::seconds((i + 1) * 10));
    EXPECT_EQ(saved[i].Gen, g);
  }
}

TEST(Episode, CloseWaitsAtMostTwoSecondsForTheSink) {
  EpisodeRig rig;
  rig.sink.block = true;
  rig.PlayEp(Ep("a"));
  std::atomic<bool> closed{false};
  // Close blocks until the clock moves, so it runs on its own thread while the test advances the
  // time.
  std::thread closer([&] {
    rig.c->Close();
    closed = true;
  });
  // The close waits on the clock: its timer is the next one (the episode's
  // own save timer goes with the close).
  const base::MonoTime giveUp = rig.clock.Monotonic() + 2s;
  // Advancing before the closing thread has set its timer would start the two seconds late and
  // leave the join hanging.
  ASSERT_TRUE(Eventually([&] { return rig.clock.NextTimer() == giveUp; }));
  rig.clock.Advance(2s - 1ns);
  EXPECT_FALSE(closed.load()) << "the sink still has its time";
  rig.clock.Advance(1ns);
  closer.join();
  EXPECT_TRUE(closed.load());
  // The save is still blocked inside the sink after Close has given up on it; releasing it lets
  // that call finish before the rig is destroyed.
  rig.sink.Release();
  ASSERT_TRUE(Eventually([&] { return rig.sink.returned.load() == 1; }));
  EXPECT_EQ(rig.sink.Saved()[0].Reason, SaveReason::kStop);
}

TEST(Episode, TicksWhilePlayingAndPauses) {
  EpisodeRig rig;
  rig.PlayEp(Ep("a"));
  rig.out->Last()->position = 12s;
  rig.clock.Advance(10s);
  rig.clock.Advance(10s);
  rig.c->Pause();
  // Three tick intervals pass while paused, and the exact list below has no tick after the pause.
  rig.clock.Advance(30s);
  ASSERT_TRUE(rig.sink.WaitFor(3));
  EXPECT_THAT(rig.sink.Reasons(), ElementsAre("tick", "tick", "pause"));
  EXPECT_EQ(rig.sink.Saved()[0].Position, 12s);
}

TEST(Episode, SeekPendingShowsTheTarget) {
  EpisodeRig rig;
  std::shared_ptr<FakeEpisodeSession> s = rig.PlayEp(Ep("a"));
  rig.out->Last()->position = 10s;
  uint64_t g = rig.Snap().Gen;
  ASSERT_THAT(rig.c->SeekAt(g, 30s), IsOk());
  EXPECT_THAT(rig.out->Last()->seeks, ElementsAre(30s));
  // The fake voice jumps to the target as soon as it is asked to seek, so the old position is put
  // back by hand.
  rig.out->Last()->position = 10s;  // the output still plays audio from before the seek
  EXPECT_EQ(rig.Snap().Position, 30s);
  // A new epoch tells the coordinator that the output has reached the sought audio; from then on
  // the real position is shown again.
  s->epoch = 1;
  rig.out->Last()->position = 31s;
  EXPECT_EQ(rig.Snap().Position, 31s);
  ASSERT_THAT(rig.c->SkipAt(g, -40s), IsOk());
  EXPECT_EQ(rig.out->Last()->seeks.back(), 0s) << "clamped at the start";
  // The last target was 0 s, so ten minutes more would pass the 60 s duration.
  ASSERT_THAT(rig.c->SkipAt(g, 10min), IsOk());
  EXPECT_EQ(rig.out->Last()->seeks.back(), 60s) << "clamped at the duration";
  // A generation that is not the current one is refused, so a late command cannot move a different
  // episode.
  EXPECT_THAT(rig.c->SkipAt(g + 1, 5s), ErrorIs(ErrStaleGeneration));
}

TEST(Episode, SeekWhileConnectingIsAppliedOnOpen) {
  EpisodeRig rig;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  auto s = std::make_shared<FakeEpisodeSession>();
  s->duration = 60s;
  rig.episodes.Then([&](const base::Context&, const EpisodeOpenRequest&) -> SessionResult {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return s;
  });
  rig.c->PlayEpisode(Ep("a"), 0s);
  // The opener records a request before it runs the scripted step, so the count reaches 1 while
  // the open is still held back.
  ASSERT_TRUE(Eventually([&] { return rig.episodes.Count() == 1; }));
  ASSERT_THAT(rig.c->SeekAt(rig.Snap().Gen, 20s), IsOk());
  EXPECT_EQ(rig.Snap().Position, 20s);
  {
    std::scoped_lock lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  // No voice existed when the seek was made. The target was kept and given to the voice once the
  // session opened.
  EXPECT_THAT(rig.out->Last()->seeks, ElementsAre(20s));
}

TEST(Episode, NotSeekable) {
  EpisodeRig rig;
  EXPECT_THAT(rig.c->SkipAt(0, 5s), ErrorIs(ErrNotSeekable)) << "no episode";
  auto s = std::make_shared<FakeEpisodeSession>();
  s->seekable = false;
  rig.episodes.ThenSession(s);
  rig.c->PlayEpisode(Ep("a"), 0s);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  EXPECT_FALSE(rig.Snap().Seekable);
  EXPECT_THAT(rig.c->SeekAt(rig.Snap().Gen, 5s), ErrorIs(ErrNotSeekable));
}

TEST(Episode, StallShowsBuffering) {
  EpisodeRig rig;
  rig.PlayEp(Ep("a"));
  EpisodeOpenRequest req = rig.episodes.Request(0);
  // The request is a copy, but its callback still leads to the coordinator, as the source's stall
  // reports would.
  req.OnStall(true);
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.State, State::kBuffering);
  // Only the state shown changes; the stage stays at playing, so a stall does not restart the
  // opening sequence.
  EXPECT_EQ(s.Stage, Stage::kPlaying);
  req.OnStall(false);
  EXPECT_EQ(rig.Snap().State, State::kPlaying);
}

TEST(Episode, SpeedReachesTheSession) {
  EpisodeRig rig;
  std::shared_ptr<FakeEpisodeSession> s = rig.PlayEp(Ep("a"));
  rig.c->SetRate(NAN);
  rig.c->SetRate(5);
  rig.c->SetRate(0.75);
  // NAN becomes normal speed and 5 is cut to 3.0. The session receives the adjusted values, one
  // call for each change.
  EXPECT_THAT(s->rates, ElementsAre(1.0, 3.0, 0.75));
  EXPECT_EQ(rig.Snap().Rate, 0.75);
}

TEST(Episode, FailEpisodeShowsTheCode) {
  EpisodeRig rig;
  rig.c->FailEpisode(Ep("a"), "codecMissing");
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.State, State::kFailed);
  EXPECT_EQ(s.Episode.Key, "a");
  EXPECT_EQ(s.Err, ErrorKind::kFormat);
  EXPECT_EQ(s.Action, Action::kCheckSystem);
  // The failure is shown without any attempt to open the episode.
  EXPECT_EQ(rig.episodes.Count(), 0u);
}

TEST(Episode, ErrorsAreLoggedWithoutTheirText) {
  EpisodeRig rig;
  rig.episodes.ThenFail(base::Error::New("download of https://secret.example/x?k=1 failed"));
  rig.c->PlayEpisode(Ep("a"), 0s);
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  auto errs = rig.events.Of("error");
  ASSERT_EQ(errs.size(), 1u);
  for (const auto& a : errs[0].attrs) {
    // The URL sits inside the error's message, so no attribute of the single error event may
    // contain its host name.
    EXPECT_EQ(a.s.find("secret.example"), std::string::npos) << a.key;
  }
}

TEST(Episode, WithoutAnEpisodeOpenerFailsAsUnsupportedMedia) {
  // Uses the plain Rig, which sets no position sink; the null opener replaces the fake one before
  // the coordinator is built.
  Rig rig([](Config& c) { c.OpenEpisode = nullptr; });
  rig.c->PlayEpisode(Ep("a"), 0s);
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  EXPECT_EQ(rig.Snap().Code, "codecMissing");
}

}  // namespace
}  // namespace sonavel::playback
