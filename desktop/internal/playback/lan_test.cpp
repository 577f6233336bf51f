// LAN tracks and scheduled LAN channels on the coordinator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/io/io.h"
#include "playback/coordinator.h"
#include "playback/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

TrackInfo Info(const std::string& id, Duration d = 60s, std::string unsupported = "") {
  return {.ID = id, .Title = "Song " + id, .Duration = d, .Unsupported = std::move(unsupported)};
}

Track LanTrack(const std::string& id, Duration d = 60s, std::string unsupported = "") {
  return {.Info = Info(id, d, std::move(unsupported))};
}

// The ended callback's reports.
struct Ends {
  EndedFunc Func() {
    return [this](uint64_t g, base::Error e) {
      std::scoped_lock lock(mu);
      got.push_back({g, std::move(e)});
    };
  }
  bool Wait(size_t n) {
    // Waits for at least n reports, so a later At(n - 1) finds its entry; `at` throws for an index
    // not yet reported.
    return Eventually([&] {
      std::scoped_lock lock(mu);
      return got.size() >= n;
    });
  }
  std::pair<uint64_t, base::Error> At(size_t i) {
    std::scoped_lock lock(mu);
    return got.at(i);
  }
  // Guards `got`, which the ended callback fills while the test polls it.
  std::mutex mu;
  std::vector<std::pair<uint64_t, base::Error>> got;
};

TEST(LanTrack, UnsupportedIsNeverOpened) {
  Rig rig;
  Ends ends;
  rig.c->PlayTrack(LanTrack("tr_1", 60s, "format"), 0s, ends.Func());
  ASSERT_TRUE(ends.Wait(1));
  // The Unsupported text alone decides: the track opener is never asked, yet the ended callback
  // still gets an error, so a caller waiting for the end is not left hanging.
  EXPECT_EQ(rig.tracks.Count(), 0u);
  const SourceError* se = base::As<SourceError>(ends.At(0).second);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "unsupportedFormat");
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.State, State::kFailed);
  EXPECT_EQ(s.Kind, ContentKind::kLanTrack);
  EXPECT_EQ(ends.At(0).first, s.Gen);
}

TEST(LanTrack, EndReportsTheGenerationTheNextPlayNeeds) {
  Rig rig;
  Ends ends;
  rig.c->PlayTrack(LanTrack("tr_1"), -5s, ends.Func());
  // Sessions are counted from 1 and requests from 0, so Session(1) belongs to Request(0).
  std::shared_ptr<FakeSession> s = rig.tracks.Session(1);
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  TrackOpenRequest req = rig.tracks.Request(0);
  EXPECT_EQ(req.Start, 0s) << "a negative start plays from the beginning";
  EXPECT_EQ(req.Track.Info.ID, "tr_1");
  s->Start();
  ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
  Snapshot playing = rig.Snap();
  EXPECT_EQ(playing.Kind, ContentKind::kLanTrack);
  EXPECT_EQ(playing.Track.ID, "tr_1");
  EXPECT_EQ(playing.Episode.Key, "");
  EXPECT_EQ(playing.Duration, 60s);

  rig.out->End();
  ASSERT_TRUE(ends.Wait(1));
  auto [g, err] = ends.At(0);
  EXPECT_TRUE(base::io::IsEOF(err));
  // The reported generation is still the current one after the end. That lets the caller pass it
  // to PlayTrackAt, which would refuse it as stale had another play come in between.
  EXPECT_EQ(g, rig.Snap().Gen);
  EXPECT_EQ(rig.Snap().Stage, Stage::kIdle);
  EXPECT_THAT(rig.c->PlayTrackAt(g, LanTrack("tr_2"), 0s, ends.Func()), IsOk());
  EXPECT_TRUE(rig.tracks.Session(2));
}

TEST(LanTrack, PlaysAtNormalSpeedAndSavesNoPosition) {
  // The sink is declared outside the rig's block, so it outlives the coordinator that points to
  // it, and the count is read only after the rig is gone.
  struct Sink : EpisodePositionSink {
    void SaveEpisodePosition(const EpisodePosition&) override { ++saves; }
    std::atomic<int> saves{0};
  } sink;
  auto s = std::make_shared<fakes::FakeEpisodeSession>();
  {
    Rig rig([&](Config& c) { c.Positions = &sink; });
    rig.tracks.ThenSession(s);
    // The speed is set once before the track and once while it plays. Neither may reach the
    // session, whose `rates` stay empty, and the snapshot keeps showing 1.0.
    rig.c->SetRate(2.0);
    rig.c->PlayTrack(LanTrack("tr_1"), 0s, nullptr);
    ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
    s->Start();
    ASSERT_TRUE(rig.WaitStage(Stage::kPlaying));
    rig.c->SetRate(1.5);
    EXPECT_EQ(rig.Snap().Rate, 1.0);
    rig.clock.Advance(30s);
    rig.c->Pause();
    rig.c->Stop();
  }
  EXPECT_TRUE(s->rates.empty());
  EXPECT_EQ(sink.saves.load(), 0);
}

TEST(LanTrack, AServerAskingToWaitIsRetriedOnTheFirstConnect) {
  // Status 0 carries a wait of 5 s, while 429 and 503 carry none: either the wait or one of these
  // statuses is enough for a retry before anything has played. The 403 below has neither and ends
  // the track at once.
  for (int status : {0, 429, 503}) {
    SCOPED_TRACE(status);
    Rig rig;
    Ends ends;
    rig.tracks.ThenFail(MakeSourceError({.Code = "serverError",
                                         .Status = status,
                                         .Retry = true,
                                         .RetryAfter = status == 0 ? 5s : 0s}));
    rig.c->PlayTrack(LanTrack("tr_1"), 0s, ends.Func());
    ASSERT_TRUE(rig.WaitStage(Stage::kReconnecting));
    EXPECT_EQ(rig.Snap().Code, "serverError");
  }
  Rig rig;
  Ends ends;
  rig.tracks.ThenFail(MakeSourceError({.Code = "accessDenied", .Status = 403}));
  rig.c->PlayTrack(LanTrack("tr_1"), 0s, ends.Func());
  ASSERT_TRUE(ends.Wait(1));
  const SourceError* se = base::As<SourceError>(ends.At(0).second);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Code, "accessDenied");
  EXPECT_EQ(se->Status, 403);
}

// ---- channels ----

class FakeChannel : public ChannelSource {
 public:
  explicit FakeChannel(std::shared_ptr<base::FakeClock> clock) : clock_(*clock), keep_(clock) {}
  base::Result<playback::ChannelNow> ChannelNow(const base::Context&,
                                                const std::string& id) override {
    EXPECT_EQ(id, "ch_1");
    // Moving the fake clock inside the call makes the request seem to last `takes`, which gives
    // the coordinator a start and an end to find the midpoint of.
    if (takes != Duration::zero()) clock_.Advance(takes);
    std::scoped_lock lock(mu);
    ++calls;
    // Queued answers go first, one for each call; then the program, worked out for the current
    // time; with neither, the last answer is repeated.
    if (!answers.empty()) {
      last = answers.front();
      answers.pop_front();
    } else if (!program.empty()) {
      last = Program();
    }
    return last;
  }
  base::Result<TrackInput> OpenTrack(const base::Context&, const std::string&) override {
    // Channel tracks are opened through the rig's track opener, where the tests read their
    // requests, so an open through this source is answered with an error.
    return base::Error::New("not used");
  }
  void Answer(Duration offset, std::vector<TrackInfo> items, int64_t serverMs = 0) {
    std::scoped_lock lock(mu);
    playback::ChannelNow n;
    n.Offset = offset;
    // The first item is the track on air and the rest follow it; an empty list throws here.
    n.Track = items.at(0);
    n.Next.assign(items.begin() + 1, items.end());
    n.ServerTimeMs = serverMs;
    answers.push_back(n);
  }
  int Calls() {
    std::scoped_lock lock(mu);
    return calls;
  }
  // The server's own schedule: these tracks, one after another, from now on.
  void Program(std::vector<TrackInfo> items) {
    std::scoped_lock lock(mu);
    program = std::move(items);
    programStart = clock_.Monotonic();
  }

  Duration takes{0};

 private:
  base::FakeClock& clock_;
  std::shared_ptr<base::FakeClock> keep_;  // a refresh task may outlive the test's rig
  std::mutex mu;
  // What the server's schedule plays now (mu held).
  playback::ChannelNow Program() {
    // Walks the tracks, taking each finished one's length off the elapsed time. With 60 s tracks,
    // 63 s gives the second track at 3 s, and exactly 60 s gives it at 0. The last track takes all
    // later time, so its offset may exceed its length.
    Duration at = clock_.Monotonic() - programStart;
    for (size_t i = 0; i < program.size(); ++i) {
      if (at < program[i].Duration || i + 1 == program.size()) {
        playback::ChannelNow n;
        n.Track = program[i];
        n.Offset = at;
        n.Next.assign(program.begin() + static_cast<ptrdiff_t>(i) + 1, program.end());
        return n;
      }
      at -= program[i].Duration;
    }
    return {};
  }

  std::deque<playback::ChannelNow> answers;
  std::vector<TrackInfo> program;
  base::MonoTime programStart;
  playback::ChannelNow last;
  int calls = 0;
};

struct ChannelRig : Rig {
  // The base Rig is built first, so its clock exists by now. Sharing it keeps the server's
  // schedule and the coordinator on the same time.
  ChannelRig() : ch(std::make_shared<FakeChannel>(clockPtr)) {}
  // Plays the channel; the session of its first track, playing.
  std::shared_ptr<FakeSession> Start() {
    c->PlayChannel({.ID = "ch_1", .Name = "Channel", .Mode = "shuffle"}, ch);
    return PlayingTrack(1);
  }
  // The n-th track session brought to playing.
  std::shared_ptr<FakeSession> PlayingTrack(size_t n) {
    std::shared_ptr<FakeSession> s = tracks.Session(n);
    EXPECT_TRUE(s);
    EXPECT_TRUE(WaitStage(Stage::kBuffering));
    s->Start();
    EXPECT_TRUE(WaitStage(Stage::kPlaying));
    return s;
  }
  // The current track ends on the output; the next attempt's request.
  TrackOpenRequest EndTrack() {
    // Counted before the end is signalled, because the next open may follow at once. Requests are
    // numbered from 0, so the old count is the index of the new one.
    size_t n = tracks.Count();
    out->End();
    EXPECT_TRUE(Eventually([&] { return tracks.Count() == n + 1; }));
    return tracks.Request(n);
  }
  std::shared_ptr<FakeChannel> ch;
};

TEST(LanChannel, ScheduleIsPlacedAtTheRequestsMidpoint) {
  ChannelRig rig;
  rig.ch->takes = 400ms;
  int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(rig.clock.Now().time_since_epoch())
          .count();
  // The request runs from 0 to 400 ms, so its midpoint is at 200 ms. The server's clock read 5000
  // ms ahead of the start, which puts it 4800 ms ahead of the midpoint. The 10 s offset counts
  // from the midpoint too, so 200 ms are added by the time the answer is in.
  rig.ch->Answer(10s, {Info("tr_a"), Info("tr_b"), Info("tr_c")}, nowMs + 5000);
  rig.Start();
  TrackOpenRequest req = rig.tracks.Request(0);
  EXPECT_EQ(req.Track.Info.ID, "tr_a");
  EXPECT_EQ(req.Start, 10200ms) << "200 ms after the midpoint, 10 s in";
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Kind, ContentKind::kLanChannel);
  EXPECT_EQ(s.Track.ID, "tr_a");
  EXPECT_EQ(s.Channel.ID, "ch_1");
  ASSERT_EQ(s.Channel.Next.size(), 2u);
  EXPECT_EQ(s.Channel.Next[0].ID, "tr_b");
  EXPECT_EQ(s.Channel.ClockOffset, 4800ms);
  EXPECT_FALSE(s.Seekable);
  // The generation is current, so the refusal comes from the channel not being seekable.
  EXPECT_THAT(rig.c->SeekAt(s.Gen, 5s), ErrorIs(ErrNotSeekable));
}

TEST(LanChannel, NextTrackFollowsTheScheduleNotTheLocalEnd) {
  struct Case {
    const char* name;
    Duration playedFor;
    Duration wantStart;
  };
  // Track tr_a is on air for 60 s. Ending at 57 s must not bring it back for its last 3 s: tr_b
  // starts from 0. Ending at 63 s finds tr_b already 3 s in, and it is joined there.
  for (Case c : std::vector<Case>{{"ended 3 s early", 57s, 0s}, {"ended 3 s late", 63s, 3s}}) {
    SCOPED_TRACE(c.name);
    ChannelRig rig;
    rig.ch->Program({Info("tr_a"), Info("tr_b"), Info("tr_c")});
    rig.Start();
    rig.clock.Advance(c.playedFor);
    // The refresh must be in before the track ends; otherwise the end could race with it and the
    // count below would not tell which schedule was used.
    ASSERT_TRUE(Eventually([&] { return rig.ch->Calls() == 2; }))
        << "the first answer and the refresh 10 s before the end";
    TrackOpenRequest next = rig.EndTrack();
    EXPECT_EQ(next.Track.Info.ID, "tr_b");
    EXPECT_EQ(next.Start, c.wantStart);
    EXPECT_EQ(rig.ch->Calls(), 2) << "the refreshed schedule was used";
  }
}

TEST(LanChannel, AFreshScheduleStillShowingTheEndedTrack) {
  struct Case {
    Duration offset;
    std::string wantID;
    Duration wantStart;
  };
  // With 1.5 s of the 60 s track left, the channel moves on to the next track from its beginning;
  // with 2 s left, the same track is opened again at the schedule's place.
  for (Case c : std::vector<Case>{{58500ms, "tr_b", 0s}, {58s, "tr_a", 58s}}) {
    SCOPED_TRACE(c.wantID);
    ChannelRig rig;
    // The 60 minute length keeps the refresh 10 s before the end out of reach at 31 minutes, so
    // only the stale schedule can cause the second call.
    rig.ch->Answer(0s, {Info("tr_a", 60min), Info("tr_b")});
    rig.ch->Answer(c.offset, {Info("tr_a"), Info("tr_b")});
    rig.Start();
    rig.clock.Advance(31min);  // the first schedule is stale now
    TrackOpenRequest next = rig.EndTrack();
    EXPECT_EQ(rig.ch->Calls(), 2);
    EXPECT_EQ(next.Track.Info.ID, c.wantID);
    EXPECT_EQ(next.Start, c.wantStart);
  }
}

TEST(LanChannel, ScheduleFreshnessIsThirtyMinutes) {
  struct Case {
    Duration age;
    int calls;
  };
  // A schedule exactly 30 minutes old is still used; one second more asks the server again. The
  // tracks last 2 h, so no refresh before an end adds to the count.
  for (Case c : std::vector<Case>{{30min, 1}, {30min + 1s, 2}}) {
    ChannelRig rig;
    rig.ch->Program({Info("tr_a", 2h), Info("tr_b", 2h)});
    rig.Start();
    rig.clock.Advance(c.age);
    rig.c->Pause();  // a channel pause drops the connection
    EXPECT_EQ(rig.Snap().Stage, Stage::kPausedDisconnected);
    rig.c->Resume();
    // Waiting for the second session first means the reconnect has already chosen its schedule
    // when the calls are counted.
    ASSERT_TRUE(rig.tracks.Session(2));
    EXPECT_EQ(rig.ch->Calls(), c.calls) << c.age.count();
  }
}

TEST(LanChannel, PastEveryItemPlaysTheFirstFromTheOffset) {
  ChannelRig rig;
  rig.ch->takes = 100s;  // the answer arrives long after the schedule's items ended
  // The midpoint lies 50 s back, so the schedule stands at 55 s while its items cover only 20 s.
  // With nothing left to place, the first item plays from the offset as the server gave it.
  rig.ch->Answer(5s, {Info("tr_a", 10s), Info("tr_b", 10s)});
  rig.Start();
  EXPECT_EQ(rig.tracks.Request(0).Track.Info.ID, "tr_a");
  EXPECT_EQ(rig.tracks.Request(0).Start, 5s);
}

TEST(LanChannel, RefreshBeforeTheEndAndNoneForUnknownLength) {
  ChannelRig rig;
  rig.ch->Program({Info("tr_a", 60s), Info("tr_b")});
  rig.Start();
  rig.clock.Advance(50s);
  EXPECT_TRUE(Eventually([&] { return rig.ch->Calls() == 2; })) << "10 s before the end";

  ChannelRig open;
  // With a length of 0 there is no end to count back from, so even 5 h later the first answer is
  // the only one.
  open.ch->Answer(0s, {Info("tr_live", 0s)});
  open.Start();
  open.clock.Advance(5h);
  EXPECT_EQ(open.ch->Calls(), 1) << "no refresh for a track of unknown length";
  EXPECT_EQ(open.Snap().Track.ID, "tr_live");
}

TEST(LanChannel, SleepForgetsTheSchedule) {
  ChannelRig rig;
  rig.ch->Program({Info("tr_a", 2h)});
  rig.Start();
  rig.c->HandleSystem(SystemEvent::kSystemSleep);
  EXPECT_EQ(rig.Snap().Stage, Stage::kReconnecting);
  rig.c->HandleSystem(SystemEvent::kSystemWake);
  ASSERT_TRUE(rig.tracks.Session(2));
  // No time has passed on the clock, so the schedule would still count as fresh; the second call
  // shows that sleep dropped it.
  EXPECT_EQ(rig.ch->Calls(), 2);
}

TEST(LanChannel, RetriesOnceItHasPlayed) {
  ChannelRig rig;
  rig.ch->Program({Info("tr_a"), Info("tr_b")});
  rig.Start();
  // Set before the track ends, because the next open follows directly and must meet this failure.
  // The error carries no status and no wait, unlike the ones retried on a first connect.
  rig.tracks.ThenFail(MakeSourceError({.Code = "connectionFailed", .Retry = true}));
  rig.EndTrack();
  ASSERT_TRUE(rig.WaitStage(Stage::kReconnecting));
}

}  // namespace
}  // namespace sonavel::playback

namespace sonavel::playback {
namespace {

// ---- live LAN radio channels ----

class NullBody final : public base::io::ReadCloser {
 public:
  base::io::ReadResult Read(std::span<std::byte>) override { return {0, base::io::EOFError()}; }
  base::Error Close() override { return {}; }
};

TEST(LanLive, PlayICYDecodesTheBodyWithTheLiveOpener) {
  // Starts at -1, a value the body does not carry, so the check shows that the opener ran.
  // Declared before the rig, it outlives the opener that writes to it, and it is atomic because
  // that happens on the connect task.
  std::atomic<int64_t> metaint{-1};
  Rig rig([&](Config& c) {
    c.OpenLive = [&](const base::Context&, const OpenRequest& req,
                     std::unique_ptr<base::io::ReadCloser> body, int64_t mi) -> SessionResult {
      EXPECT_TRUE(body);
      // The body is already open, so the request for the decoder has no address.
      EXPECT_EQ(req.URL, "");
      metaint = mi;
      return std::make_shared<FakeSession>();
    };
  });
  ChannelInfo info{.ID = "ch_radio", .Name = "Radio", .Mode = "icy"};
  rig.c->PlayICY(info, [](const base::Context&) -> base::Result<LiveBody> {
    return LiveBody{std::make_unique<NullBody>(), 16000};
  });
  ASSERT_TRUE(rig.WaitStage(Stage::kBuffering));
  EXPECT_EQ(metaint.load(), 16000);
  Snapshot s = rig.Snap();
  EXPECT_EQ(s.Kind, ContentKind::kLanChannel);
  EXPECT_EQ(s.Channel.ID, "ch_radio");
  EXPECT_FALSE(s.Seekable);
  // The generation is checked before the opener is used, which is why a null one will do here.
  EXPECT_THAT(rig.c->PlayICYAt(s.Gen - 1, info, nullptr), ErrorIs(ErrStaleGeneration));
  EXPECT_THAT(rig.c->PlayLiveAt(s.Gen - 1, info, nullptr), ErrorIs(ErrStaleGeneration));
  EXPECT_EQ(rig.Snap().Gen, s.Gen) << "a stale request changes nothing";

  // A connect failure comes back unchanged.
  rig.c->PlayICY(info, [](const base::Context&) -> base::Result<LiveBody> {
    // The status must survive unchanged into the snapshot, where it is read below as 403.
    return MakeSourceError({.Code = "accessDenied", .Status = 403});
  });
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  EXPECT_EQ(rig.Snap().Status, 403);
}

TEST(LanLive, WithoutALiveOpenerTheChannelIsUnsupported) {
  Rig rig;  // no OpenLive
  // The body itself opens without trouble; the missing live opener is what fails the channel, and
  // it ends as failed instead of reconnecting.
  rig.c->PlayICY({.ID = "ch_radio"}, [](const base::Context&) -> base::Result<LiveBody> {
    return LiveBody{std::make_unique<NullBody>(), 0};
  });
  ASSERT_TRUE(rig.WaitStage(Stage::kFailed));
  EXPECT_EQ(rig.Snap().Code, "codecMissing");
}

}  // namespace
}  // namespace sonavel::playback
