// The coordinator's commands, stages, generations and snapshot, over fake
// sessions and a fake output.
#include "playback/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audioout/output.h"
#include "base/io/io.h"
#include "netgate/netgate.h"
#include "playback/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

TEST(Coordinator, NeverPlayed) {
  Rig rig;
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.State, State::kIdle);
  EXPECT_EQ(s.Stage, Stage::kIdle);
  EXPECT_EQ(s.Gen, 0u);
  EXPECT_EQ(s.Volume, 1.0);
  EXPECT_EQ(s.Rate, 1.0);
  EXPECT_EQ(s.Kind, ContentKind::kStation);
  EXPECT_EQ(s.Err, ErrorKind::kNone);
  EXPECT_EQ(s.Action, Action::kNone);
  EXPECT_EQ(s.Title, "");
  EXPECT_EQ(s.Position, Duration::zero());
}

TEST(Coordinator, StationGoesConnectingBufferingPlaying) {
  Rig rig;
  // The token is there for the redaction check below: the opener has to receive the URL whole,
  // while the play_request event must not contain "abc".
  rig.c->Play("st_1", "http://radio.example/stream?token=abc");
  EXPECT_EQ(rig.Snap().State, State::kConnecting);
  std::shared_ptr<FakeSession> s = rig.open.Session(1);
  // The fake session has been handed over but not started, so the stage holds at buffering until
  // s->Start() and can be inspected without a race.
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  Snapshot b = rig.Snap();
  EXPECT_EQ(b.State, State::kConnecting) << "buffering shows as connecting";
  EXPECT_EQ(b.Stream.Codec, "mp3");
  OpenRequest req = rig.open.Request(0);
  EXPECT_EQ(req.URL, "http://radio.example/stream?token=abc");
  EXPECT_EQ(req.Gen, b.Gen);
  // No deadline was set on this rig, so the request carries the default of 15 minutes.
  EXPECT_EQ(req.PauseDeadline, 15min);
  EXPECT_FALSE(req.TrustOrigin) << "a catalog station is never trusted";
  s->Start();
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  EXPECT_EQ(rig.Snap().State, State::kPlaying);
  EXPECT_EQ(rig.out->Last()->volume.load(), 1.0);

  // Titles of the current generation reach the snapshot.
  req.OnTitle("Artist - Song");
  EXPECT_EQ(rig.Snap().Title, "Artist - Song");

  auto requests = rig.events.Of("play_request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Gen().first, req.Gen);
  EXPECT_EQ(fakes::TextAttr(requests[0], "url").find("abc"), std::string::npos) << "redacted";
  // ElementsAre compares the whole list in order, so a repeated, extra or missing transition fails
  // the test too.
  std::vector<std::string> path;
  for (const diag::Event& e : rig.events.Of("transition")) path.push_back(fakes::TextAttr(e, "to"));
  EXPECT_THAT(path, ::testing::ElementsAre("connecting", "buffering", "playing"));
}

TEST(Coordinator, GenerationCheckedCommands) {
  Rig rig;
  rig.PlayStation();
  // Taken before Stop, which moves the generation on, so g is out of date for the two commands
  // that follow.
  uint64_t g = rig.Snap().Gen;
  rig.c->Stop();
  Snapshot after = rig.Snap();
  EXPECT_THAT(rig.c->PlayAt(g, "st_2", "http://radio.example/2"), ErrorIs(ErrStaleGeneration));
  EXPECT_THAT(rig.c->PauseAt(g), ErrorIs(ErrStaleGeneration));
  // A refused command must leave everything as Stop left it. The station ID is still st_1, because
  // stopping does not forget the station.
  Snapshot same = rig.Snap();
  EXPECT_EQ(same.Gen, after.Gen);
  EXPECT_EQ(same.Stage, Stage::kIdle);
  EXPECT_EQ(same.StationID, "st_1");
  EXPECT_THAT(rig.c->PlayAt(after.Gen, "st_2", "http://radio.example/2"), IsOk());
  EXPECT_EQ(rig.Snap().StationID, "st_2");
  // The generation is current here, so the refusal comes from the content: a live station cannot
  // be seeked, and that has its own error apart from the stale one.
  EXPECT_THAT(rig.c->SeekAt(rig.Snap().Gen, 5s), ErrorIs(ErrNotSeekable));
}

TEST(Coordinator, CloseIsFinal) {
  Rig rig;
  rig.PlayStation();
  rig.c->Close();
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Stage, Stage::kIdle);
  rig.c->Play("st_2", "http://radio.example/2");
  EXPECT_EQ(rig.Snap().Stage, Stage::kIdle);
  // 12345 is not a generation reached in this test, yet the result is OK and not
  // ErrStaleGeneration: once closed, the coordinator accepts commands and does nothing with them.
  EXPECT_THAT(rig.c->PlayAt(12345, "st_2", "http://radio.example/2"), IsOk());
  // The single open is the one from PlayStation, so neither of the plays after Close reached the
  // opener.
  EXPECT_EQ(rig.open.Count(), 1u);
}

TEST(Coordinator, VolumeAndPauseDeadline) {
  Rig rig;
  // Volumes are clamped to the range 0 to 1: 1.5 becomes 1.0 and -0.2 becomes 0.0.
  rig.c->SetVolume(1.5);
  EXPECT_EQ(rig.Snap().Volume, 1.0);
  rig.c->SetVolume(-0.2);
  EXPECT_EQ(rig.Snap().Volume, 0.0);
  rig.c->SetVolume(0.25);
  // A deadline of zero is not taken over; the request checked below still carries 15 minutes.
  rig.c->SetPauseDeadline(0s);
  rig.PlayStation();
  // The volume was set before a voice existed, so it has to be kept and given to the voice when
  // playback starts.
  EXPECT_EQ(rig.out->Last()->volume.load(), 0.25);
  EXPECT_EQ(rig.open.Request(0).PauseDeadline, 15min);
  // The deadline travels in the open request, so the new value is seen in the next one, whereas
  // the volume set after it reaches the playing voice at once.
  rig.c->SetPauseDeadline(30s);
  rig.c->SetVolume(0.5);
  EXPECT_EQ(rig.out->Last()->volume.load(), 0.5);
  rig.PlayStation("st_2");
  EXPECT_EQ(rig.open.Request(1).PauseDeadline, 30s);
}

TEST(Coordinator, RestoreAndRestoreAt) {
  Rig rig;
  auto [g, ok] = rig.c->Restore("st_1", "http://radio.example/1");
  ASSERT_TRUE(ok);
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Gen, g);
  EXPECT_EQ(s.Stage, Stage::kPausedDisconnected);
  EXPECT_EQ(s.State, State::kPaused);
  EXPECT_EQ(rig.open.Count(), 0u) << "nothing connects";
  // Something is already restored, so a second plain Restore is refused with generation 0 and
  // leaves the first in place.
  EXPECT_EQ(rig.c->Restore("st_2", "http://radio.example/2"),
            (std::pair<uint64_t, bool>{0, false}));
  // With the current generation a restored station may be replaced, as long as it has not been
  // resumed. The replacement gets a newer generation.
  SONAVEL_ASSERT_OK_AND_ASSIGN(uint64_t g2, rig.c->RestoreAt(g, "st_2", "http://radio.example/2"));
  EXPECT_GT(g2, g);
  EXPECT_EQ(rig.Snap().StationID, "st_2");
  rig.c->Resume();
  rig.open.Session(1);
  EXPECT_EQ(rig.open.Request(0).URL, "http://radio.example/2");
  // Resume turned the restored station into a playing one, so even the current generation can no
  // longer swap it.
  EXPECT_THAT(rig.c->RestoreAt(rig.Snap().Gen, "st_3", "x"), ErrorIs(ErrNoRestoredStation));
}

// Plays a station whose open answers `late` only once `gate` is released.
::testing::AssertionResult PlayHeldBack(Rig& rig, fakes::Gate& gate,
                                        std::shared_ptr<FakeSession> late) {
  // The answer has to be queued before Play, since the open may start as soon as Play is called.
  rig.open.ThenAfter(gate, std::move(late));
  rig.c->Play("st_1", "http://radio.example/1");
  // Waiting for the open to start matters: otherwise the caller's next command could overtake it
  // and the test would not cover a late result.
  if (Eventually([&] { return rig.open.Count() == 1; })) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the open never started";
}

// A result of an older generation is dropped and its session closed: two
// Plays in quick succession, the first open answering last.
TEST(Coordinator, StaleOpenIsDroppedAndClosed) {
  Rig rig;
  fakes::Gate gate;
  auto late = std::make_shared<FakeSession>();
  ASSERT_TRUE(PlayHeldBack(rig, gate, late));
  rig.c->Play("st_2", "http://radio.example/2");
  std::shared_ptr<FakeSession> second = rig.open.Session(1);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  gate.Release();
  // The close of the late session shows that its result has arrived and been handled. Checking the
  // snapshot earlier could pass before the stale result had its chance to do harm.
  ASSERT_TRUE(Eventually([&] { return late->closes.load() == 1; }));
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.StationID, "st_2");
  EXPECT_EQ(s.Stage, Stage::kBuffering);
  // One voice means that only st_2 reached the output; the dropped session never got one.
  EXPECT_EQ(rig.out->voices.size(), 1u);
  EXPECT_EQ(second->closes.load(), 0);
}

TEST(Coordinator, LateResultsAfterStopAreIgnored) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  // The request is kept so that its callback can still be called after Stop, as a slow stream
  // would do.
  OpenRequest req = rig.open.Request(0);
  rig.c->Stop();
  EXPECT_GE(s->closes.load(), 1) << "the voice closed its session";
  // The title, the session's failure and the output's pull all come after Stop and belong to the
  // ended generation, so neither title nor stage may change.
  req.OnTitle("late title");
  s->Fail(base::io::ErrEOF);
  rig.out->Pull();
  Snapshot snap = rig.Snap();
  EXPECT_EQ(snap.Title, "");
  EXPECT_EQ(snap.Stage, Stage::kIdle);
}

TEST(Coordinator, PauseAndResumeALiveStation) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.c->Pause();
  EXPECT_EQ(rig.Snap().Stage, Stage::kPausedConnected);
  EXPECT_EQ(s->pauses.load(), 1);
  EXPECT_EQ(rig.out->Last()->pauses.load(), 1);
  // True means the session can carry on from where it paused; the second value is how far behind
  // live it then plays, which the snapshot shows as Delay.
  s->resumeWith = {true, 10min};
  rig.c->Resume();
  Snapshot r = rig.Snap();
  EXPECT_EQ(r.Stage, Stage::kPlaying);
  EXPECT_EQ(r.Delay, 10min);
  uint64_t g = r.Gen;
  // Going live gives up the delayed session: a second one is opened under a newer generation, the
  // delay returns to zero and the old session is closed.
  rig.c->SkipToLive();
  std::shared_ptr<FakeSession> fresh = rig.open.Session(2);
  Snapshot live = rig.Snap();
  EXPECT_GT(live.Gen, g);
  EXPECT_EQ(live.Delay, Duration::zero());
  EXPECT_EQ(s->closes.load(), 1);
}

TEST(Coordinator, PauseDeadlineDisconnectsAndResumeReconnects) {
  Rig rig;
  std::shared_ptr<FakeSession> s = rig.PlayStation();
  rig.c->Pause();
  rig.open.Request(0).OnDisconnect();  // the ring gave up at the deadline
  ASSERT_TRUE(rig.WaitStage(Stage::kPausedDisconnected));
  rig.c->Resume();
  std::shared_ptr<FakeSession> again = rig.open.Session(2);
  ASSERT_TRUE(again);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));

  // A session that cannot continue reconnects on resume as well.
  again->Start();
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  rig.c->Pause();
  // False means the session cannot continue, so Resume has to open a third one although the stage
  // was still connected.
  again->resumeWith = {false, Duration::zero()};
  rig.c->Resume();
  EXPECT_TRUE(rig.open.Session(3));
}

TEST(Coordinator, PausingWhileConnectingDropsTheAttempt) {
  Rig rig;
  fakes::Gate gate;
  auto late = std::make_shared<FakeSession>();
  ASSERT_TRUE(PlayHeldBack(rig, gate, late));
  // There is no session to hold on to yet, so the pause ends up disconnected, unlike a pause
  // during playback.
  rig.c->Pause();
  EXPECT_EQ(rig.Snap().Stage, Stage::kPausedDisconnected);
  gate.Release();
  ASSERT_TRUE(Eventually([&] { return late->closes.load() == 1; }));
  // Checked again once the late session is closed, because its arrival must not bring the paused
  // station back to life.
  EXPECT_EQ(rig.Snap().Stage, Stage::kPausedDisconnected);
}

TEST(Coordinator, AdmissionRefusesBeforeAndAfterTheOpen) {
  Rig rig;
  rig.c->SetAdmission([](const std::string& id) { return id != "st_gone"; });
  rig.c->Play("st_gone", "http://radio.example/gone");
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Stage, Stage::kFailed);
  EXPECT_EQ(s.Code, "stationRemoved");
  EXPECT_EQ(s.Action, Action::kReportProblem);
  EXPECT_EQ(rig.open.Count(), 0u) << "nothing touched the network";
  auto errs = rig.events.Of("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(fakes::TextAttr(errs[0], "component"), "admission");

  // Taken down while its open ran: the new session is closed at once.
  std::atomic<bool> admit{true};
  rig.c->SetAdmission([&](const std::string&) { return admit.load(); });
  auto sess = std::make_shared<FakeSession>();
  // The open itself withdraws admission, so the check before it passes and the one after it
  // refuses, on every run.
  rig.open.Then([&](const base::Context&, const OpenRequest&) -> SessionResult {
    admit = false;
    return sess;
  });
  rig.c->Play("st_1", "http://radio.example/1");
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  EXPECT_EQ(sess->closes.load(), 1);
  EXPECT_EQ(rig.Snap().Code, "stationRemoved");
}

TEST(Coordinator, OfflineModeRefusesWithoutAnErrorEvent) {
  Rig rig;
  netgate::ProcessGate().SetOffline(true);
  rig.c->Play("st_1", "http://radio.example/1");
  bool failed = rig.WaitStage(Stage::kFailed);
  // The gate is shared by the whole process, so it is switched back before the assertion, which
  // could otherwise return early and leave later tests offline.
  netgate::ProcessGate().SetOffline(false);
  ASSERT_TRUE(failed);
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Code, "offlineMode");
  EXPECT_EQ(s.Err, ErrorKind::kNetwork);
  EXPECT_EQ(s.Action, Action::kNone);
  EXPECT_EQ(rig.open.Count(), 0u);
  EXPECT_TRUE(rig.events.Of("error").empty());
}

TEST(Coordinator, OutputFailureReachesTheUser) {
  Rig rig;
  rig.PlayStation();
  // The output reports failures through the source it was given, so the test reaches the
  // coordinator the same way, by asking that source for the failure interface.
  auto* sink = dynamic_cast<audioout::OutputFailureSink*>(rig.out->Last()->src.get());
  ASSERT_NE(sink, nullptr) << "the watched source hears of output failures";
  // Text is added around ErrOutputUnavailable, and the code must still come out as
  // outputUnavailable. The coordinator retries here and does not go to kFailed.
  sink->OutputFailed(base::Errorf("{}: no server", audioout::ErrOutputUnavailable));
  ASSERT_TRUE(rig.WaitStage(Stage::kReconnecting));
  EXPECT_EQ(rig.Snap().Code, "outputUnavailable");
}

}  // namespace
}  // namespace sonavel::playback
