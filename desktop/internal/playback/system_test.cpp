// The sleep timer, the system monitor's events, and local files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/io.h"
#include "decode/decoder.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

// The second timer ends at minute 10, after steps of 4 and 6 minutes. The next station then plays
// until minute 40, past minute 30, when the first timer would have fired.
TEST(SleepTimer, OnlyTheNewestFires) {
  Rig rig;
  rig.PlayStation();
  rig.c->SetSleepTimer(30min);
  rig.c->SetSleepTimer(10min);
  EXPECT_EQ(rig.Snap().SleepIn, 10min);
  rig.clock.Advance(4min);
  EXPECT_EQ(rig.Snap().SleepIn, 6min);
  rig.clock.Advance(6min);
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Stage, Stage::kIdle);
  EXPECT_EQ(s.SleepIn, Duration::zero());
  rig.PlayStation("st_2");
  rig.clock.Advance(30min);
  EXPECT_EQ(rig.Snap().Stage, Stage::kPlaying) << "the replaced timer never fires";
}

TEST(SleepTimer, ZeroAndStopCancel) {
  Rig rig;
  rig.PlayStation();
  rig.c->SetSleepTimer(10min);
  rig.c->SetSleepTimer(0s);
  EXPECT_EQ(rig.Snap().SleepIn, Duration::zero());
  rig.clock.Advance(20min);
  EXPECT_EQ(rig.Snap().Stage, Stage::kPlaying);
  rig.c->SetSleepTimer(10min);
  // Stop must cancel the timer as well. Otherwise it would end the next station ten minutes later,
  // within the 20 minutes advanced below.
  rig.c->Stop();
  rig.PlayStation("st_2");
  rig.clock.Advance(20min);
  EXPECT_EQ(rig.Snap().Stage, Stage::kPlaying);
}

TEST(SystemEvents, SleepWhilePlayingWaitsForWake) {
  Rig rig;
  rig.PlayStation();
  rig.c->HandleSystem(SystemEvent::kSystemSleep);
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Stage, Stage::kReconnecting);
  EXPECT_EQ(s.RetryIn, Duration::zero());
  rig.clock.Advance(10min);
  EXPECT_EQ(rig.open.Count(), 1u) << "no timer: it waits for the wake";
  rig.c->HandleSystem(SystemEvent::kNetworkUp);
  EXPECT_EQ(rig.open.Count(), 1u) << "the network's return while asleep only sets a flag";
  rig.c->HandleSystem(SystemEvent::kSystemWake);
  EXPECT_TRUE(rig.open.Session(2));
}

TEST(SystemEvents, WakeWithTheNetworkDownWaitsForTheNetwork) {
  Rig rig;
  rig.PlayStation();
  rig.c->HandleSystem(SystemEvent::kSystemSleep);
  // In this state no retry timer is pending, so the event only sets the offline flag. The wake
  // then finds that flag and waits instead of connecting.
  rig.c->HandleSystem(SystemEvent::kNetworkDown);
  rig.c->HandleSystem(SystemEvent::kSystemWake);
  EXPECT_TRUE(rig.Snap().WaitingForNetwork);
  EXPECT_EQ(rig.open.Count(), 1u);
  rig.c->HandleSystem(SystemEvent::kNetworkUp);
  EXPECT_TRUE(rig.open.Session(2));
}

// A playing station drops and its first reconnection fails too: the
// coordinator waits for its second retry.
::testing::AssertionResult AfterAFailedRetry(Rig& rig) {
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.clock.Advance(60s);
  // Set up before the session fails, so that the reconnection which follows is the one that gets
  // this error.
  rig.open.ThenFail(MakeSourceError({.Code = "connectionFailed", .Retry = true}));
  s->Fail(MakeSourceError({.Code = "connectionFailed", .Retry = true}));
  // The output has to read from the session before its failure is noticed.
  rig.out->Pull();
  if (!rig.WaitStage(Stage::kReconnecting)) return ::testing::AssertionFailure() << "no reconnect";
  // The first retry is due without delay, so moving the clock by nothing is enough to run it.
  rig.clock.Advance(0s);
  // One "retry" event comes from the drop and one from the failed reconnection. Waiting for both
  // leaves the second timer pending, which is the state the callers need.
  if (!Eventually([&] { return rig.events.Of("retry").size() == 2; })) {
    return ::testing::AssertionFailure() << "no second retry";
  }
  return ::testing::AssertionSuccess();
}

TEST(SystemEvents, NetworkDownCancelsAPendingReconnect) {
  Rig rig;
  ASSERT_TRUE(AfterAFailedRetry(rig));
  ASSERT_EQ(rig.Snap().Attempt, 2);
  rig.c->HandleSystem(SystemEvent::kNetworkDown);
  Snapshot d = rig.Snap();
  EXPECT_TRUE(d.WaitingForNetwork);
  EXPECT_EQ(d.Code, "networkUnavailable");
  EXPECT_EQ(d.RetryIn, Duration::zero());
  rig.clock.Advance(5s);
  // Count includes the failed open: the first play and the failed retry make 2. Session numbers
  // only the successful opens, so Session(2) below is the third call.
  EXPECT_EQ(rig.open.Count(), 2u);
  rig.c->HandleSystem(SystemEvent::kNetworkUp);
  EXPECT_TRUE(rig.open.Session(2)) << "the second successful open";
  EXPECT_EQ(rig.Snap().Attempt, 0);
}

TEST(SystemEvents, WakeWithoutSleepRetriesAPendingReconnect) {
  Rig rig;
  ASSERT_TRUE(AfterAFailedRetry(rig));
  // The clock does not move after the helper returns, so the new session can only come from the
  // wake and not from the retry timer.
  rig.c->HandleSystem(SystemEvent::kSystemWake);
  EXPECT_TRUE(rig.open.Session(2)) << "the second successful open";
}

TEST(SystemEvents, SleepWhilePausedDisconnects) {
  Rig rig;
  rig.PlayStation();
  rig.c->Pause();
  rig.c->HandleSystem(SystemEvent::kSystemSleep);
  EXPECT_EQ(rig.Snap().Stage, Stage::kPausedDisconnected);
}

// ---- local files ----

struct LocalRig : Rig {
  struct Ended {
    uint64_t gen;
    base::Error err;
  };
  void Play(std::shared_ptr<FakeSession> s, Duration len = 0s) {
    // Turns nanoseconds into frames at 48 kHz: 180 s become 8640000. With the default of zero the
    // fake keeps its own length, which the coordinator reports as unknown.
    if (len > 0s) s->len = len.count() * 48000 / 1'000'000'000;
    c->PlayLocal(
        "file-1", "Band — Song",
        [s](const base::Context&, const OpenRequest&) -> SessionResult { return s; },
        [this](uint64_t g, base::Error e) {
          // The end callback may run on another thread than the test's, so it shares mu with Ends.
          std::scoped_lock lock(mu);
          ends.push_back({g, std::move(e)});
        });
  }
  size_t Ends() {
    std::scoped_lock lock(mu);
    return ends.size();
  }
  std::mutex mu;
  std::vector<Ended> ends;
};

TEST(LocalFile, PlaysEndsAndReportsTheNextGeneration) {
  LocalRig rig;
  auto s = std::make_shared<FakeSession>();
  rig.Play(s, 180s);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  Snapshot b = rig.Snap();
  EXPECT_EQ(b.Kind, ContentKind::kLocalTrack);
  EXPECT_TRUE(b.Local);
  EXPECT_EQ(b.StationID, "file-1");
  EXPECT_EQ(b.Title, "Band — Song");
  EXPECT_EQ(b.Duration, 180s);
  EXPECT_TRUE(b.Seekable);
  // The output claims a position past the end of the file, which the snapshot must not show.
  rig.out->Last()->position = 500s;
  EXPECT_EQ(rig.Snap().Position, 180s) << "clamped to the duration";
  ASSERT_THAT(rig.c->SeekAt(b.Gen, 200s), IsOk());
  // The seek is clamped like the position: 200 s were asked for, and the output gets 180 s.
  EXPECT_EQ(rig.out->Last()->seeks.back(), 180s);
  s->Start();
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  rig.out->End();
  ASSERT_TRUE(Eventually([&] { return rig.Ends() == 1; }));
  EXPECT_TRUE(base::io::IsEOF(rig.ends[0].err));
  // The callback is given the generation that holds after the end, so it equals the one in a
  // snapshot taken now.
  EXPECT_EQ(rig.ends[0].gen, rig.Snap().Gen);
  EXPECT_EQ(rig.Snap().Stage, Stage::kIdle);
}

TEST(LocalFile, UnknownLengthIsNotSeekable) {
  LocalRig rig;
  rig.Play(std::make_shared<FakeSession>());
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Duration, Duration::zero());
  EXPECT_FALSE(s.Seekable);
  EXPECT_THAT(rig.c->SeekAt(s.Gen, 5s), ErrorIs(ErrNotSeekable));
}

TEST(LocalFile, AnEndWhilePausedWaitsForResume) {
  for (bool clean : {true, false}) {
    SCOPED_TRACE(clean);
    LocalRig rig;
    auto s = std::make_shared<FakeSession>();
    rig.Play(s, 60s);
    ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
    s->Start();
    ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
    rig.c->Pause();
    // The error is set before the pull, so that the output meets it while paused. The clean case
    // pulls without an error and simply ends.
    if (!clean) s->Fail(base::Errorf("{}: bad frame", decode::ErrCorrupt));
    rig.out->Pull();
    rig.out->End();
    // Once the end is held for the resume, the file no longer seeks.
    ASSERT_TRUE(
        Eventually([&] { return base::Is(rig.c->SeekAt(rig.Snap().Gen, 5s), ErrNotSeekable); }));
    // While paused, neither kind of end changes the stage or calls the end callback. Resume then
    // delivers it: idle after a clean end, failed after an error.
    EXPECT_EQ(rig.Snap().Stage, Stage::kPausedConnected);
    EXPECT_EQ(rig.Ends(), 0u);
    rig.c->Resume();
    ASSERT_TRUE(Eventually([&] { return rig.Ends() == 1; }));
    Snapshot after = rig.Snap();
    EXPECT_EQ(after.Stage, clean ? Stage::kIdle : Stage::kFailed);
    if (!clean) {
      EXPECT_EQ(after.Code, "internalDecoderFailure");
    }
  }
}

// The opener itself returns the error, so no session ever exists. EOF at this point counts as a
// normal end and not as a failure, and in both cases the end callback is called once.
TEST(LocalFile, OpenFailureFailsAndEndOfFileAtOpenIsIdle) {
  struct Case {
    base::Error err;
    Stage want;
  };
  for (const Case& c :
       std::vector<Case>{{base::Errorf("{}: incomplete MP3", decode::ErrCorrupt), Stage::kFailed},
                         {base::io::ErrEOF, Stage::kIdle}}) {
    LocalRig rig;
    rig.c->PlayLocal(
        "f", "t",
        [e = c.err](const base::Context&, const OpenRequest&) -> SessionResult { return e; },
        [&](uint64_t g, base::Error e) {
          std::scoped_lock lock(rig.mu);
          rig.ends.push_back({g, std::move(e)});
        });
    ASSERT_TRUE(Eventually([&] { return rig.Ends() == 1; }));
    EXPECT_EQ(rig.Snap().Stage, c.want);
  }
}

TEST(LocalFile, SkipToLiveStartsAgain) {
  LocalRig rig;
  auto s = std::make_shared<FakeSession>();
  rig.Play(s, 60s);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  // Kept to show that the file was started again: a new start raises the generation, while the
  // title stays the same.
  uint64_t g = rig.Snap().Gen;
  rig.c->SkipToLive();
  EXPECT_GT(rig.Snap().Gen, g);
  EXPECT_EQ(rig.Snap().Title, "Band — Song");
}

}  // namespace
}  // namespace sonavel::playback
