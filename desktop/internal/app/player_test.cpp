// Player commands: what each one asks of the player in each playback state,
// with and without the optional capabilities.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;
using playback::ContentKind;

const std::string kA = ID("st", 1);
const std::string kB = ID("st", 2);
// In the catalog but marked as taken down by NewApp, which sets it apart from an id the catalog
// does not have.
const std::string kDown = ID("st", 3);
const std::string kURL = "http://radio.example/s";

std::unique_ptr<App> NewApp(std::shared_ptr<FakePlayer> player) {
  auto app = App::New({St(kA), St(kB), St(kDown)}, std::move(player));
  app->SetTakedown({{kDown, true}});
  return app;
}

TEST(Select, ByTheCurrentStationsState) {
  struct Case {
    State state;
    std::string current;
    std::vector<std::string> want;
  } cases[] = {
      {State::kPlaying, kA, {"Pause"}},
      {State::kBuffering, kA, {"Pause"}},
      {State::kPaused, kA, {"Resume"}},
      {State::kConnecting, kA, {"Stop"}},
      {State::kReconnecting, kA, {"Stop"}},
      {State::kIdle, kA, {"Play " + kA + " " + kURL}},
      {State::kFailed, kA, {"Play " + kA + " " + kURL}},
      {State::kPlaying, kB, {"Play " + kA + " " + kURL}},  // another station starts
  };
  for (const Case& c : cases) {
    // A new player and App for each case, since the recorded calls pile up.
    auto player = std::make_shared<FullPlayer>();
    auto app = NewApp(player);
    player->Set(c.state, c.current);
    app->Select(kA);
    EXPECT_EQ(player->Calls(), c.want) << playback::String(c.state) << " " << c.current;
  }
}

TEST(Select, UnknownAndTakenDownStationsChangeNothing) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  // Playing is the state in which a toggle would record "Pause", so an empty list shows that the
  // playable test comes before the toggle.
  player->Set(State::kPlaying, kDown);
  app->Select(kDown);  // not even when it is the current one
  app->Select(ID("st", 50));
  EXPECT_THAT(player->Calls(), IsEmpty());
}

// Covers both ways out of the idle and failed states: content that resumes itself, and a station
// that is looked up and played. The first case leaves the snapshot untouched, with no station to
// find.
TEST(Toggle, IdleOrFailedContentResumesItselfOrPlaysItsStation) {
  struct Case {
    const char* name;
    std::function<void(playback::Snapshot&)> set;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing ever played", [](playback::Snapshot&) {}, {}},
      {"failed episode",
       [](playback::Snapshot& s) {
         s.State = State::kFailed;
         s.Kind = ContentKind::kEpisode;
       },
       {"Resume"}},
      {"idle local file", [](playback::Snapshot& s) { s.Local = true; }, {"Resume"}},
      {"failed LAN track",
       [](playback::Snapshot& s) {
         s.State = State::kFailed;
         s.Kind = ContentKind::kLanTrack;
       },
       {"Resume"}},
      {"stopped station",
       [](playback::Snapshot& s) { s.StationID = kB; },
       {"Play " + kB + " " + kURL}},
      {"failed taken-down station",
       [](playback::Snapshot& s) {
         s.State = State::kFailed;
         s.StationID = kDown;
       },
       {}},
  };
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    auto app = NewApp(player);
    player->Edit(c.set);
    app->Toggle();
    EXPECT_EQ(player->Calls(), c.want) << c.name;
  }
}

// The wanted text ends in the generation, which shows that it reaches the player instead of being
// checked by the App alone.
TEST(ToggleAt, GenerationCheckedFormsByState) {
  struct Case {
    State state;
    std::string want;
  } cases[] = {
      {State::kConnecting, "StopAt 7"},
      {State::kReconnecting, "StopAt 7"},
      {State::kPlaying, "PauseAt 7"},
      {State::kBuffering, "PauseAt 7"},
      {State::kPaused, "ResumeAt 7"},
      {State::kIdle, "PlayAt " + kA + " " + kURL + " 7"},
      {State::kFailed, "PlayAt " + kA + " " + kURL + " 7"},
  };
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    auto app = NewApp(player);
    player->Set(c.state, kA, 7);
    // The stale call comes first and must leave no trace; the list after the second call then
    // holds exactly one entry.
    EXPECT_THAT(app->ToggleAt(6), ErrorIs(playback::ErrStaleGeneration));
    EXPECT_THAT(player->Calls(), IsEmpty());
    EXPECT_THAT(app->ToggleAt(7), IsOk());
    EXPECT_THAT(player->Calls(), ElementsAre(c.want)) << playback::String(c.state);
  }
}

// FakePlayer lacks the generation forms, so the App compares the generation itself and the
// recorded "Pause" carries no number.
TEST(ToggleAt, WithoutTheCapabilityTogglesAfterItsOwnCheck) {
  auto player = std::make_shared<FakePlayer>();
  auto app = NewApp(player);
  player->Set(State::kPlaying, kA, 4);
  EXPECT_THAT(app->ToggleAt(3), ErrorIs(playback::ErrStaleGeneration));
  EXPECT_THAT(app->ToggleAt(4), IsOk());
  EXPECT_THAT(player->Calls(), ElementsAre("Pause"));
}

// Two refusals are counted: ToggleAt while idle and RetryAt while failed. The RetryAt while idle
// returns before the offline test, so the sequence ends at 2 and not 3.
TEST(ToggleAt, OfflineRefusalIsReturned) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  app->SetOfflineCheck([](const std::string& url) { return url == kURL; });
  player->Set(State::kIdle, kA, 2);
  EXPECT_THAT(app->ToggleAt(2), ErrorIs(ErrOfflineRefused));
  EXPECT_THAT(app->RetryAt(2), IsOk());  // idle: RetryAt does nothing
  player->Set(State::kFailed, kA, 2);
  EXPECT_THAT(app->RetryAt(2), ErrorIs(ErrOfflineRefused));
  EXPECT_THAT(player->Calls(), IsEmpty());
  EXPECT_EQ(app->Model().LANSettings->Client.OfflineStopSeq, 2u);
}

// 0.1 checks that the shortest text is stored, not the long expansion of the binary value, and
// 1e-7 that no exponent appears. NaN must end as 0 and not slip past the clamp.
TEST(Volume, ClampedStoredAndUnmuted) {
  struct Case {
    double in;
    double want;
    const char* stored;
  } cases[] = {{1.7, 1, "1"},
               {-0.2, 0, "0"},
               {0.25, 0.25, "0.25"},
               {0.1, 0.1, "0.1"},
               {1e-7, 1e-7, "0.0000001"},
               {std::nan(""), 0, "0"}};
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    auto lib = std::make_shared<FakeLibrary>();
    auto app = NewApp(player);
    app->SetLibrary(lib);
    app->SetVolume(c.in);
    EXPECT_EQ(app->Model().Volume, c.want) << c.in;
    // SetVolume hands the write to another thread, so the library may be read only after the
    // flush.
    app->FlushSettings();
    EXPECT_EQ(lib->settings["playbackVolume"], c.stored) << c.in;
  }
}

TEST(Volume, MuteKeepsTheVolumeAndSetVolumeUnmutes) {
  auto player = std::make_shared<FullPlayer>();
  auto lib = std::make_shared<FakeLibrary>();
  auto app = NewApp(player);
  app->SetLibrary(lib);
  app->SetVolume(0.3);
  app->ToggleMute();
  Model m = app->Model();
  EXPECT_TRUE(m.Muted);
  // The model and the control status keep showing 0.3 although the player was sent 0.
  EXPECT_EQ(m.Volume, 0.3);
  EXPECT_EQ(app->ControlStatus().Volume, 0.3);
  app->FlushSettings();
  EXPECT_EQ(lib->settings["playbackVolume"], "0.3");  // mute is never stored
  // Unmutes and mutes again, so that the SetVolume below arrives while muted and has something to
  // undo.
  app->ToggleMute();
  app->ToggleMute();
  app->SetVolume(0.5);
  m = app->Model();
  EXPECT_FALSE(m.Muted);
  EXPECT_EQ(m.Volume, 0.5);
  EXPECT_THAT(player->Calls(), ElementsAre("SetVolume 0.3", "SetVolume 0", "SetVolume 0.3",
                                           "SetVolume 0", "SetVolume 0.5"));
}

// A command that returns an error or a flag must report the missing capability, and one that
// returns nothing must do nothing. No call may reach the player in either case.
TEST(Capabilities, MissingOnesDegrade) {
  auto player = std::make_shared<FakePlayer>();
  auto app = NewApp(player);
  player->Set(State::kPlaying, kA, 5);
  EXPECT_THAT(app->SkipForwardAt(5), ErrorIs(playback::ErrNotSeekable));
  EXPECT_THAT(app->SkipBackAt(5), ErrorIs(playback::ErrNotSeekable));
  EXPECT_THAT(app->SeekAt(5, 10s), ErrorIs(playback::ErrNotSeekable));
  // Even without the capability the generation is compared: 4 is stale, while 5 succeeds without
  // skipping.
  EXPECT_THAT(app->SkipToLiveAt(4), ErrorIs(playback::ErrStaleGeneration));
  EXPECT_THAT(app->SkipToLiveAt(5), IsOk());
  EXPECT_EQ(app->RestoreEpisode({.Key = "e"}, 1s), std::make_pair(uint64_t{0}, false));
  EXPECT_FALSE(app->FailEpisode({.Key = "e"}, "serverError"));
  EXPECT_FALSE(app->RestoreLastStation(kA));
  app->PlayEpisode({.Key = "e", .URL = kURL}, 0s);
  app->SetSleepTimer(5min);
  app->SkipToLive();
  app->SetPlaybackRate(1.5);
  EXPECT_THAT(player->Calls(), IsEmpty());
}

// The fake records skips in seconds and the seek and sleep times in nanoseconds, so 10s reads as
// 10000000000 and 5min as 300000000000. The SkipBackAt with the stale generation 4 is missing from
// the list.
TEST(Capabilities, PresentOnesAreUsed) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  player->Set(State::kPlaying, kA, 5);
  EXPECT_THAT(app->SkipForwardAt(5), IsOk());
  EXPECT_THAT(app->SkipBackAt(5), IsOk());
  EXPECT_THAT(app->SkipBackAt(4), ErrorIs(playback::ErrStaleGeneration));
  EXPECT_THAT(app->SeekAt(5, 10s), IsOk());
  EXPECT_TRUE(app->FailEpisode({.Key = "e"}, "serverError"));
  app->SetSleepTimer(5min);
  app->SetSleepAtEndOfEpisode(true);
  EXPECT_THAT(player->Calls(), ElementsAre("SkipAt 30 5", "SkipAt -15 5", "SeekAt 10000000000 5",
                                           "FailEpisode e serverError",
                                           "SetSleepTimer 300000000000", "SetSleepAtEnd on"));
}

TEST(Episodes, DownloadedOnesPlayOfflineStreamedOnesAreRefused) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  // Refuses every address, so the second episode can play only because its File is set and its URL
  // is not tested. The sequence of 1 comes from the streamed episode.
  app->SetOfflineCheck([](const std::string&) { return true; });
  app->PlayEpisode({.Key = "streamed", .URL = "https://pod.example/e.mp3"}, 0s);
  app->PlayEpisode({.Key = "local", .URL = "https://pod.example/f.mp3", .File = "/x/f.mp3"}, 0s);
  EXPECT_THAT(player->Calls(), ElementsAre("PlayEpisode local"));
  EXPECT_EQ(app->Model().LANSettings->Client.OfflineStopSeq, 1u);
}

TEST(OtherStream, CyclesTheDistinctAddresses) {
  catalog::Station s = St(kA, "", "http://a.example/1");
  // With the primary address this makes three distinct ones, ending in 1, 2 and 3; the repeated
  // and the empty entry must not take up a turn.
  s.Streams = {{.URL = "http://a.example/1"},
               {.URL = ""},
               {.URL = "http://a.example/2"},
               {.URL = "http://a.example/3"}};
  catalog::Station one = St(kB, "", "http://b.example/1");
  one.Streams = {{.URL = "http://b.example/1"}};  // repeats the primary address
  auto player = std::make_shared<FullPlayer>();
  auto app = App::New({s, one}, player);

  // One distinct address leaves nothing to switch to, so the player is not called.
  app->OtherStream(kB);
  EXPECT_THAT(player->TakeCalls(), IsEmpty());
  // The index goes 0 to 1 to 2. Select then plays the primary address without touching it, so the
  // next two calls go to 0 and 1. That is why the address ending in 1 is expected twice in a row.
  app->OtherStream(kA);
  app->OtherStream(kA);
  app->Select(kA);  // the primary address; the index stays
  app->OtherStream(kA);
  app->OtherStream(kA);
  EXPECT_THAT(
      player->Calls(),
      ElementsAre("Play " + kA + " http://a.example/2", "Play " + kA + " http://a.example/3",
                  "Play " + kA + " http://a.example/1", "Play " + kA + " http://a.example/1",
                  "Play " + kA + " http://a.example/2"));
}

TEST(RestoreLastStation, PreparesOnceAndReplacesThroughTheGeneration) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  EXPECT_TRUE(app->RestoreLastStation(kA));
  EXPECT_TRUE(app->RestoreLastStation(kA));  // already prepared: no second call
  EXPECT_THAT(player->TakeCalls(), ElementsAre("Restore " + kA + " " + kURL));

  // The first preparation got generation 100, which RestoreAt must name; 101 is what the fake
  // hands out for the replacement.
  player->nextGen = 101;
  EXPECT_TRUE(app->RestoreLastStation(kB));
  EXPECT_THAT(player->TakeCalls(), ElementsAre("RestoreAt 100 " + kB + " " + kURL));

  // The refused replacement names 101 and fails, but it also clears the record. The same request
  // then succeeds through Restore, although the fake is still set to fail RestoreAt.
  player->restoreAtErr = playback::ErrStaleGeneration;
  EXPECT_FALSE(app->RestoreLastStation(kA));
  EXPECT_THAT(player->TakeCalls(), ElementsAre("RestoreAt 101 " + kA + " " + kURL));
  EXPECT_TRUE(app->RestoreLastStation(kA));  // cleared: a fresh Restore
  EXPECT_THAT(player->TakeCalls(), ElementsAre("Restore " + kA + " " + kURL));

  // Neither a taken-down nor an unknown station can be prepared.
  EXPECT_FALSE(app->RestoreLastStation(kDown));
  EXPECT_FALSE(app->RestoreLastStation(ID("st", 77)));
}

// The prepared station stays "restored" only for the generation that
// prepared it: any later play, pause or stop is another generation.
TEST(RestoreLastStation, IsRestoredOnlyForThePreparingGeneration) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  // 100 is the generation the fake gives to the first preparation, so this snapshot matches once
  // kA is prepared. The changes below then break one half of the match at a time: first the
  // generation, then the station.
  playback::Snapshot s{.Gen = 100, .State = State::kPaused, .StationID = kA};
  EXPECT_FALSE(app->IsRestored(s)) << "nothing prepared yet";
  ASSERT_TRUE(app->RestoreLastStation(kA));
  EXPECT_TRUE(app->IsRestored(s));
  s.Gen = 101;
  EXPECT_FALSE(app->IsRestored(s)) << "played since";
  s = {.Gen = 100, .State = State::kPaused, .StationID = kB};
  EXPECT_FALSE(app->IsRestored(s)) << "another station";
}

// Both forms run against the same snapshot, and TakeCalls empties the list between them, so each
// is compared with its own column.
TEST(Retry, ByState) {
  struct Case {
    State state;
    std::vector<std::string> retry, retryAt;
  } cases[] = {
      {State::kReconnecting, {"Resume"}, {"ResumeAt 3"}},
      {State::kFailed, {"Play " + kA + " " + kURL}, {"PlayAt " + kA + " " + kURL + " 3"}},
      {State::kPlaying, {}, {}},
      {State::kIdle, {}, {}},
  };
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    auto app = NewApp(player);
    player->Set(c.state, kA, 3);
    app->Retry();
    EXPECT_EQ(player->TakeCalls(), c.retry) << playback::String(c.state);
    EXPECT_THAT(app->RetryAt(3), IsOk());
    EXPECT_EQ(player->TakeCalls(), c.retryAt) << playback::String(c.state);
    // Stale wins over "nothing to retry": the error is expected while playing and idle too.
    EXPECT_THAT(app->RetryAt(2), ErrorIs(playback::ErrStaleGeneration));
  }
}

TEST(PauseIfPlaying, OnlyWhilePlaying) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  // One player goes through the four states, so the single "Pause" at the end shows that the other
  // three were left alone.
  for (State s : {State::kBuffering, State::kConnecting, State::kPaused, State::kPlaying}) {
    player->Set(s, kA);
    app->PauseIfPlaying();
  }
  EXPECT_THAT(player->Calls(), ElementsAre("Pause"));
}

// Quit closes the player without stopping it first; the "Stop" in the list comes from the call to
// Stop.
TEST(Quit, ClosesThePlayer) {
  auto player = std::make_shared<FullPlayer>();
  auto app = NewApp(player);
  app->Stop();
  app->Quit();
  EXPECT_THAT(player->Calls(), ElementsAre("Stop", "Close"));
}

}  // namespace
}  // namespace sonavel::app
