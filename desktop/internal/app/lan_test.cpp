// LAN playback: context loads as newest jobs, the queue's advance and skips,
// channels with the interrupted queue, and the server state.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <utility>

#include "app/app.h"
#include "app/fakes_test.h"
#include "base/io/io.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;
using playback::ContentKind;
using playback::TrackInfo;

TrackInfo T(std::string id) { return {.ID = std::move(id), .Title = "title"}; }

base::Error SourceErr(std::string code, int status = 0) {
  return playback::MakeSourceError({.Code = std::move(code), .Status = status});
}

// A LAN server: contexts answer what the test set; loads can be held.
class FakeLAN final : public LANLibrary, public CallGate {
 public:
  base::Result<playback::ChannelNow> ChannelNow(const base::Context&, const std::string&) override {
    return playback::ChannelNow{};
  }
  base::Result<playback::TrackInput> OpenTrack(const base::Context&,
                                               const std::string& id) override {
    std::scoped_lock lock(mu_);
    opened_.push_back(id);
    return playback::TrackInput{.Size = 42};
  }
  base::Result<playback::LiveBody> ChannelStream(const base::Context&,
                                                 const std::string& id) override {
    std::scoped_lock lock(mu_);
    opened_.push_back("stream " + id);
    return SourceErr("connectionFailed");
  }
  base::Result<LANContextTracks> ContextTracks(const base::Context& ctx, const LANContextKind& kind,
                                               const std::string& id) override {
    base::Result<LANContextTracks> r = SourceErr("stationRemoved", 404);
    {
      std::scoped_lock lock(mu_);
      ctxs_.push_back(ctx);
      if (auto it = answers_.find(kind + "/" + id); it != answers_.end()) r = it->second;
    }
    Pass();
    return r;
  }

  void Answer(std::string key, base::Result<LANContextTracks> r) {
    std::scoped_lock lock(mu_);
    answers_.insert_or_assign(std::move(key), std::move(r));
  }
  // Whether the context of the i-th load has been cancelled by now.
  bool Cancelled(size_t i) {
    std::scoped_lock lock(mu_);
    return ctxs_.at(i).Done();
  }
  std::vector<std::string> Opened() {
    std::scoped_lock lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, base::Result<LANContextTracks>> answers_;
  std::vector<std::string> opened_;
  std::vector<base::Context> ctxs_;
};

class LAN : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = App::New({St(ID("st", 1))}, player_);
    app_->SetLANChanged(notices_.Func());
    app_->SetLANLibrary(lib_);
    lib_->Answer("album/al_1", LANContextTracks{"Album", {T("tr_1"), T("tr_2"), T("tr_3")}});
    lib_->Answer("album/al_2", LANContextTracks{"Other", {T("tr_7"), T("tr_8")}});
    player_->Set(State::kIdle, "", 1);
  }
  void TearDown() override {
    if (app_) app_->Quit();
  }

  // Waits until the published LAN model satisfies `pred`.
  void WaitModel(const std::function<bool(const LANModel&)>& pred) {
    ASSERT_TRUE(notices_.WaitUntil([&] { return pred(*app_->Model().LAN); }));
  }
  void WaitLoaded() {
    WaitModel([](const LANModel& m) { return !m.Loading; });
  }
  std::vector<std::string> UpNext() {
    std::vector<std::string> out;
    for (const auto& t : app_->Model().LAN->Queue.UpNext) out.push_back(t.ID);
    return out;
  }
  struct Playback {
    uint64_t gen;
    State state;
    ContentKind kind;
  };
  // Plays album `id`, the `nth` load, and while that load is held moves
  // playback to `now`, as if something else started meanwhile.
  void LoadWhilePlaybackMoves(const std::string& id, int nth, Playback now) {
    lib_->Hold(nth);
    app_->PlayLANContext("album", id, "", false);
    ASSERT_TRUE(lib_->WaitCalls(nth));
    player_->Edit([&](playback::Snapshot& s) {
      s.Gen = now.gen;
      s.State = now.state;
      s.Kind = now.kind;
    });
    lib_->Release();
  }
  // Reports the end of the last play the player was asked for.
  void End(base::Error err, uint64_t gen) {
    auto plays = player_->Tracks();
    ASSERT_FALSE(plays.empty());
    player_->Set(State::kIdle, "", gen);
    plays.back().ended(gen, std::move(err));
  }

  std::shared_ptr<FullPlayer> player_ = std::make_shared<FullPlayer>();
  std::shared_ptr<FakeLAN> lib_ = std::make_shared<FakeLAN>();
  std::unique_ptr<App> app_;
  Notices notices_;
};

TEST_F(LAN, NoLibraryOrNoLANPlayerChangesNothing) {
  auto plain = std::make_shared<FakePlayer>();
  auto app = App::New({}, plain);
  app->SetLANLibrary(lib_);
  app->PlayLANContext("album", "al_1", "", false);
  app->PlayLANTrack(T("tr_1"));
  app->PlayLANChannel({"ch_1", "One", "icy"});
  app->LANNext();
  EXPECT_FALSE(app->Model().LAN->Loading);
  EXPECT_THAT(plain->Calls(), IsEmpty());

  app_->SetLANLibrary(nullptr);
  EXPECT_EQ(app_->Model().LAN->Server, "");
  app_->PlayLANContext("album", "al_1", "", false);
  EXPECT_FALSE(app_->Model().LAN->Loading);
  EXPECT_THAT(player_->Calls(), IsEmpty());
}

TEST_F(LAN, AContextLoadsAndStartsAtTheChosenTrack) {
  EXPECT_EQ(app_->Model().LAN->Server, "ok");
  app_->PlayLANContext("album", "al_1", "tr_2", false);
  ASSERT_TRUE(player_->WaitCalls(1));
  LANModel m = *app_->Model().LAN;
  EXPECT_FALSE(m.Loading);
  EXPECT_EQ(m.Server, "ok");
  EXPECT_EQ(m.Queue.Current.ID, "tr_2");
  EXPECT_EQ(m.Queue.Context.Title, "Album");
  EXPECT_THAT(player_->Calls(), ElementsAre("PlayTrackAt 1 tr_2"));
  // The track opens through the library, in album order.
  playback::Track t = player_->Tracks().back().track;
  EXPECT_TRUE(t.AlbumOrder);
  ASSERT_THAT(t.Open(base::Context::Background()), testing::IsOk());
  EXPECT_THAT(lib_->Opened(), ElementsAre("tr_2"));

  app_->PlayLANContext("album", "al_1", "tr_99", true);  // not in the list: the first
  ASSERT_TRUE(player_->WaitCalls(2));
  EXPECT_EQ(player_->Calls().back(), "PlayTrackAt 1 tr_1");
  EXPECT_FALSE(player_->Tracks().back().track.AlbumOrder);  // shuffled
}

TEST_F(LAN, OnlyTheNewestLoadIsApplied) {
  lib_->Hold(1);
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(lib_->WaitCalls(1));
  EXPECT_TRUE(app_->Model().LAN->Loading);
  app_->PlayLANContext("album", "al_2", "", false);
  ASSERT_TRUE(player_->WaitCalls(1));
  lib_->Release();
  app_->Quit();  // the first load's result was dropped
  EXPECT_THAT(player_->Calls(), ElementsAre("PlayTrackAt 1 tr_7", "Close"));
}

// The player reports a track's end on a task of its own, which can come
// after the App is gone (a track ends as the program quits): the report then
// does nothing, and in particular starts no next track.
TEST_F(LAN, AnEndReportedAfterTheAppIsGoneDoesNothing) {
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(player_->WaitCalls(1));
  EndedFunc ended = player_->Tracks().back().ended;
  app_->Quit();
  app_.reset();
  ended(1, base::io::ErrEOF);
  EXPECT_THAT(player_->Calls(), ElementsAre("PlayTrackAt 1 tr_1", "Close"));
}

TEST_F(LAN, ACancelledLoadClearsTheLoadingFlag) {
  lib_->Hold(1);
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(lib_->WaitCalls(1));
  EXPECT_TRUE(app_->Model().LAN->Loading);
  app_->Stop();
  EXPECT_FALSE(app_->Model().LAN->Loading);
  lib_->Release();
  EXPECT_THAT(player_->Calls(), ElementsAre("Stop"));

  lib_->Hold(2);
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(lib_->WaitCalls(2));
  app_->PlayLANChannel({"ch_1", "Radio", "schedule"});
  EXPECT_FALSE(app_->Model().LAN->Loading);
  lib_->Hold(3);
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(lib_->WaitCalls(3));
  app_->SetLANLibrary(lib_);
  EXPECT_FALSE(app_->Model().LAN->Loading);
  lib_->Release();
}

// A stop that comes from another thread while a context load is being
// started either cancels that load or leaves it running; the loading flag
// says which. Here the stop runs while the start's change notice is out.
TEST_F(LAN, TheLoadingFlagFollowsTheLoadThroughARacingStop) {
  lib_->Hold(1);
  bool once = false;
  app_->SetLANChanged([this, &once] {
    if (std::exchange(once, true)) return;
    std::thread([this] { app_->Stop(); }).join();
  });
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(lib_->WaitCalls(1));
  EXPECT_EQ(app_->Model().LAN->Loading, !lib_->Cancelled(0));
  lib_->Release();
}

TEST_F(LAN, AFailedLoadShowsOnlyInTheServerState) {
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(player_->WaitCalls(1));
  player_->TakeCalls();
  struct Case {
    base::Error err;
    std::string before, after;
  } cases[] = {
      {SourceErr("serverError", 503), "ok", "updating"},
      {SourceErr("authenticationRequired", 401), "certificate", "unauthorized"},
      {SourceErr("connectionTimeout"), "certificate", "certificate"},
      {SourceErr("connectionTimeout"), "ok", "unavailable"},
      {SourceErr("accessDenied", 403), "ok", "unavailable"},
      {SourceErr("invalidInput", 400), "ok", "ok"},
      {base::Error(base::ErrCanceled), "ok", "ok"},
      {base::Error::New("lanclient: something"), "ok", "unavailable"},
  };
  for (const Case& c : cases) {
    lib_->Answer("album/bad", c.err);
    app_->SetLANServerState(c.before);
    app_->PlayLANContext("album", "bad", "", false);
    WaitLoaded();
    LANModel m = *app_->Model().LAN;
    EXPECT_EQ(m.Server, c.after) << c.err.Text();
    EXPECT_EQ(m.Queue.Current.ID, "tr_1");  // the queue stays
  }
  EXPECT_THAT(player_->Calls(), IsEmpty());  // and nothing plays
}

TEST_F(LAN, ALateLoadGivesWayToAStationButNotToTheQueue) {
  // The user started a station meanwhile.
  ASSERT_NO_FATAL_FAILURE(
      LoadWhilePlaybackMoves("al_1", 1, {2, State::kPlaying, ContentKind::kStation}));
  WaitLoaded();
  app_->SetLANLibrary(lib_);  // waits for the delivery to finish (the runner's lock)
  EXPECT_THAT(player_->Calls(), IsEmpty());
  EXPECT_EQ(app_->Model().LAN->Queue.Current.ID, "tr_1");  // the queue is set all the same

  // The old queue advanced by itself.
  ASSERT_NO_FATAL_FAILURE(
      LoadWhilePlaybackMoves("al_2", 2, {3, State::kBuffering, ContentKind::kLanTrack}));
  ASSERT_TRUE(player_->WaitCalls(1));
  EXPECT_THAT(player_->Calls(), ElementsAre("PlayTrackAt 3 tr_7"));
}

TEST_F(LAN, EndsAdvanceSkipsOrStopTheQueue) {
  app_->PlayLANContext("album", "al_1", "", false);
  ASSERT_TRUE(player_->WaitCalls(1));
  End(SourceErr("codecMissing"), 5);  // skipped: the next starts at the report's generation
  EXPECT_EQ(player_->Calls().back(), "PlayTrackAt 5 tr_2");
  LANModel m = *app_->Model().LAN;
  ASSERT_EQ(m.Queue.Skipped.size(), 1u);
  EXPECT_EQ(m.Queue.Skipped[0].Reason, "codecMissing");
  EXPECT_EQ(m.Queue.Skipped[0].Track.ID, "tr_1");

  // A report about a track that is no longer current changes nothing.
  auto stale = player_->Tracks().front().ended;
  stale(6, base::io::ErrEOF);
  EXPECT_EQ(app_->Model().LAN->Queue.Current.ID, "tr_2");

  End(base::Errorf("playback: {}", base::Error(base::io::ErrEOF)), 7);  // wrapped end of input
  EXPECT_EQ(player_->Calls().back(), "PlayTrackAt 7 tr_3");
  size_t calls = player_->Calls().size();
  End(SourceErr("authenticationRequired", 401), 8);
  EXPECT_EQ(app_->Model().LAN->Server, "unauthorized");
  EXPECT_EQ(player_->Calls().size(), calls);  // the queue stops there
}

TEST_F(LAN, StepsEditsAndTheEndOfTheQueue) {
  app_->PlayLANTrack(T("tr_5"));
  EXPECT_THAT(player_->TakeCalls(), ElementsAre("PlayTrackAt 1 tr_5"));
  app_->LANAddToQueue(T("tr_6"));
  app_->LANPlayNext(T("tr_4"));
  EXPECT_THAT(UpNext(), ElementsAre("tr_4", "tr_6"));
  app_->LANRemoveUpNext(2);  // the length of up next: nothing
  app_->LANRemoveUpNext(-1);
  EXPECT_THAT(UpNext(), ElementsAre("tr_4", "tr_6"));
  app_->LANRemoveUpNext(1);
  EXPECT_THAT(UpNext(), ElementsAre("tr_4"));
  EXPECT_THAT(player_->Calls(), IsEmpty());  // edits start nothing

  app_->LANNext();
  EXPECT_THAT(player_->TakeCalls(), ElementsAre("PlayTrack tr_4"));
  app_->LANClearUpNext();
  app_->LANNext();  // the last track, nothing up next
  EXPECT_THAT(player_->TakeCalls(), ElementsAre("Stop"));
}

TEST_F(LAN, AChannelInterruptsAPausedTrackWhichResumesWhereItWas) {
  app_->PlayLANContext("album", "al_1", "tr_2", false);
  ASSERT_TRUE(player_->WaitCalls(1));
  app_->LANAddToQueue(T("tr_9"));
  player_->Edit([](playback::Snapshot& s) {
    s.State = State::kPaused;
    s.Kind = ContentKind::kLanTrack;
    s.Position = 90s;
  });
  player_->TakeCalls();
  app_->PlayLANChannel({"ch_1", "Radio", "schedule"});
  EXPECT_THAT(player_->TakeCalls(), ElementsAre("PlayChannel ch_1 schedule"));
  LANPausedQueue p = app_->Model().LAN->Paused;
  EXPECT_EQ(p.Track.ID, "tr_2");
  EXPECT_EQ(p.Position, 90s);
  EXPECT_EQ(p.Count, 1 + 3 - 1);

  app_->ResumeLANQueue();
  auto plays = player_->Tracks();
  EXPECT_EQ(plays.back().track.Info.ID, "tr_2");
  EXPECT_EQ(plays.back().start, 90s);
  EXPECT_THAT(player_->TakeCalls(), ElementsAre("Stop", "PlayTrack tr_2"));
  EXPECT_EQ(app_->Model().LAN->Paused.Track.ID, "");
  app_->ResumeLANQueue();
  EXPECT_THAT(player_->Calls(), IsEmpty());

  // While a station plays, nothing is saved to resume.
  player_->Set(State::kPlaying, ID("st", 1), 4);
  player_->Edit([](playback::Snapshot& s) { s.Kind = ContentKind::kStation; });
  app_->PlayLANChannel({"ch_2", "Live", "icy"});
  EXPECT_THAT(player_->TakeCalls(), ElementsAre("PlayICY ch_2"));
  EXPECT_EQ(app_->Model().LAN->Paused.Track.ID, "");
  auto connect = player_->ICY();
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect(base::Context::Background()).has_value());
  EXPECT_EQ(lib_->Opened().back(), "stream ch_2");
}

TEST_F(LAN, StopInternetPlaybackStopsOnlyStationsAndEpisodes) {
  struct Case {
    State state;
    ContentKind kind;
    bool local, stops;
  } cases[] = {
      {State::kPlaying, ContentKind::kStation, false, true},
      {State::kFailed, ContentKind::kEpisode, false, true},
      {State::kPlaying, ContentKind::kEpisode, false, true},
      {State::kIdle, ContentKind::kStation, false, false},
      {State::kPlaying, ContentKind::kLanTrack, false, false},
      {State::kPlaying, ContentKind::kLanChannel, false, false},
      {State::kPlaying, ContentKind::kLocalTrack, false, false},
      {State::kPlaying, ContentKind::kStation, true, false},
  };
  for (const Case& c : cases) {
    player_->Edit([&](playback::Snapshot& s) {
      s.State = c.state;
      s.Kind = c.kind;
      s.Local = c.local;
    });
    player_->TakeCalls();
    EXPECT_EQ(app_->StopInternetPlayback(), c.stops) << playback::String(c.kind);
    EXPECT_EQ(player_->Calls().size(), c.stops ? 1u : 0u);
  }
}

}  // namespace
}  // namespace sonavel::app
