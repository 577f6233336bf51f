// The control socket's commands: one table of situations and answers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

// Runs the socket commands against an App built on fakes and checks both the returned error and
// the exact calls that reached the player. The table test builds a fresh player, library and App
// for each case, applies the situation, runs one command and compares. The smaller tests after it
// cover an empty catalog, the favorites limit, search without an index and the status fields. All
// stations share kURL, so an expected call differs only in its verb, identifier and generation.
const std::string kA = ID("st", 1), kB = ID("st", 2), kC = ID("st", 3), kDown = ID("st", 4);
const std::string kURL = "http://radio.example/s";
constexpr uint64_t kGen = 9;

// The trailing 9 is kGen as text; it must change with kGen, because FakePlayer::At appends the
// generation to the recorded line.
std::string PlayAt(const std::string& id) { return "PlayAt " + id + " " + kURL + " 9"; }

// The defaults describe an idle player with no station, no favorites, the in-memory station list
// and no offline mode, so a case names only what differs.
struct Situation {
  State state = State::kIdle;
  std::string current;
  std::vector<std::string> favorites;
  bool catalog = false;  // a catalog database holding kA, kB, kC
  bool offline = false;
  bool raceGeneration = false;  // playback moves on after the command's first look
};

struct Case {
  const char* name;
  Situation setup;
  std::function<base::Error(App&)> command;
  // Points at the error value itself, so that base::Is can compare by identity.
  const base::ErrorId* err;  // null: no error
  // The complete list, in order. An empty list asserts that the command sent nothing to the
  // player, which matters as much as the error in the refused and raced cases.
  std::vector<std::string> calls;
};

TEST(Control, CommandsTable) {
  auto play = [](std::string id) { return [id](App& a) { return a.ControlPlay(id); }; };
  auto pause = [](App& a) { return a.ControlPause(); };
  auto resume = [](App& a) { return a.ControlResume(); };
  auto toggle = [](App& a) { return a.ControlToggle(); };
  auto next = [](App& a) { return a.ControlNext(); };
  auto prev = [](App& a) { return a.ControlPrev(); };
  const base::ErrorId* stale = &playback::ErrStaleGeneration;
  const base::ErrorId* notFound = &ErrControlTargetNotFound;
  auto at = [](State s, std::string current) { return Situation{.state = s, .current = current}; };
  // Like favs, db and offline, takes the situation by value and returns the changed copy, so the
  // helpers can be nested in one table row.
  auto raced = [](Situation s) {
    s.raceGeneration = true;
    return s;
  };
  auto favs = [](Situation s, std::vector<std::string> f) {
    s.favorites = std::move(f);
    return s;
  };
  auto db = [](Situation s) {
    s.catalog = true;
    return s;
  };
  auto offline = [](Situation s) {
    s.offline = true;
    return s;
  };

  // The station list is kA, kDown (taken down), kB, kC; the catalog
  // database holds kA, kB, kC.
  Case cases[] = {
      {"play unknown", {}, play(ID("st", 60)), notFound, {}},
      {"play taken down", {}, play(kDown), notFound, {}},
      {"play the current station restarts it",
       at(State::kPlaying, kA),
       play(kA),
       nullptr,
       {"Play " + kA + " " + kURL}},
      {"play refused offline", offline({}), play(kA), &ErrOfflineRefused, {}},

      {"pause while paused", at(State::kPaused, kA), pause, nullptr, {}},
      {"pause while idle", at(State::kIdle, kA), pause, nullptr, {}},
      {"pause while connecting stops", at(State::kConnecting, kA), pause, nullptr, {"StopAt 9"}},
      {"pause while playing", at(State::kPlaying, kA), pause, nullptr, {"PauseAt 9"}},
      {"pause while buffering", at(State::kBuffering, kA), pause, nullptr, {"PauseAt 9"}},
      {"pause while paused, raced", raced(at(State::kPaused, kA)), pause, stale, {}},
      {"pause while playing, raced", raced(at(State::kPlaying, kA)), pause, stale, {}},

      {"resume while playing", at(State::kPlaying, kA), resume, nullptr, {}},
      {"resume while paused", at(State::kPaused, kA), resume, nullptr, {"ResumeAt 9"}},
      {"resume after a station stopped plays it",
       at(State::kIdle, kB),
       resume,
       nullptr,
       {PlayAt(kB)}},
      {"resume while playing, raced", raced(at(State::kPlaying, kA)), resume, stale, {}},

      {"toggle while playing", at(State::kPlaying, kA), toggle, nullptr, {"PauseAt 9"}},
      {"toggle while paused", at(State::kPaused, kA), toggle, nullptr, {"ResumeAt 9"}},
      {"toggle, raced", raced(at(State::kPlaying, kA)), toggle, stale, {}},

      {"next from the last station wraps", at(State::kPlaying, kC), next, nullptr, {PlayAt(kA)}},
      {"prev from the first station wraps", at(State::kPlaying, kA), prev, nullptr, {PlayAt(kC)}},
      {"next onto a taken-down station", at(State::kPlaying, kA), next, notFound, {}},
      {"next, current not listed", at(State::kPlaying, ID("st", 70)), next, nullptr, {PlayAt(kA)}},
      {"prev, current not listed", at(State::kPlaying, ID("st", 70)), prev, nullptr, {PlayAt(kA)}},
      {"next walks the favorites",
       favs(at(State::kPlaying, kB), {kC, kA}),
       next,
       nullptr,
       {PlayAt(kC)}},
      {"next among favorites",
       favs(at(State::kPlaying, kC), {kC, kA}),
       next,
       nullptr,
       {PlayAt(kA)}},
      {"prev among favorites wraps",
       favs(at(State::kPlaying, kC), {kC, kA}),
       prev,
       nullptr,
       {PlayAt(kA)}},
      {"next through the catalog", db(at(State::kPlaying, kA)), next, nullptr, {PlayAt(kB)}},
      {"prev through the catalog wraps", db(at(State::kPlaying, kA)), prev, nullptr, {PlayAt(kC)}},
      // The generation moves between the model and the play: no step acts
      // on playback it did not see, on any of the three paths.
      {"next over favorites, raced",
       raced(favs(at(State::kPlaying, kC), {kC, kA})),
       next,
       stale,
       {}},
      {"next over the list, raced", raced(at(State::kPlaying, kB)), next, stale, {}},
      {"next through the catalog, raced", raced(db(at(State::kPlaying, kA))), next, stale, {}},
      {"next refused offline", offline(at(State::kPlaying, kB)), next, &ErrOfflineRefused, {}},
  };
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    auto lib = std::make_shared<FakeLibrary>();
    lib->favorites = c.setup.favorites;
    auto app = App::New({}, player);
    if (c.setup.catalog) {
      // The reader holds no kDown, so a step from kA lands on kB here, while the same step over
      // the station list lands on kDown and is refused.
      app->SetRepository(std::make_shared<FakeReader>(std::vector{St(kA), St(kB), St(kC)}), {}, {});
    } else {
      // kDown stays in the list between kA and kB although it is taken down. That makes it a
      // candidate for a step: next from kA picks it and must answer not found, not skip ahead to
      // kB.
      app->SetStations({St(kA), St(kDown), St(kB), St(kC)}, {});
      app->SetTakedown({{kDown, true}});
    }
    app->SetLibrary(lib);
    // The check answers true for every address, so any command that gets as far as the offline
    // check is refused.
    if (c.setup.offline) app->SetOfflineCheck([](const std::string&) { return true; });
    player->Set(c.setup.state, c.setup.current, kGen);
    if (c.setup.raceGeneration) {
      // Every look after the first sees a newer generation.
      int looks = 0;
      // Installed last, so snapshots taken during the setup above do not use up the first look.
      // The command reads generation 9 once, every later read gives 10, and the player's own check
      // then compares 9 with 10 as well.
      player->OnSnapshot([looks](playback::Snapshot& s) mutable {
        if (++looks > 1) s.Gen = kGen + 1;
      });
    }
    base::Error err = c.command(*app);
    if (c.err) {
      EXPECT_TRUE(base::Is(err, *c.err)) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    }
    // Compares everything recorded since the player was created, so the setup steps must not
    // record a call either.
    EXPECT_EQ(player->Calls(), c.calls) << c.name;
  }
}

// Covers two ways to have no target: first an empty station list, where the candidates run out,
// then a catalog reader without rows, where the neighbor lookup yields nothing.
TEST(Control, NothingToStepTo) {
  auto player = std::make_shared<FullPlayer>();
  auto app = App::New({}, player);
  EXPECT_THAT(app->ControlNext(), testing::ErrorIs(ErrControlTargetNotFound));
  app->SetRepository(std::make_shared<FakeReader>(std::vector<catalog::Station>{}), {}, {});
  EXPECT_THAT(app->ControlPrev(), testing::ErrorIs(ErrControlTargetNotFound));
  EXPECT_THAT(player->Calls(), IsEmpty());
}

TEST(Control, FavoritesApplyTheLimitBeforeSkipping) {
  std::string unknown = ID("cs", 40);
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {kA, kB, kC};
  auto app = App::New({St(kA, "A"), St(kB, "B"), St(kC, "C")}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  EXPECT_THAT(
      app->ControlFavorites(0),
      ElementsAre(ControlStation{kA, "A"}, ControlStation{kB, "B"}, ControlStation{kC, "C"}));
  // A negative limit behaves like zero and returns all three.
  EXPECT_EQ(app->ControlFavorites(-3).size(), 3u);
  EXPECT_THAT(app->ControlFavorites(2),
              ElementsAre(ControlStation{kA, "A"}, ControlStation{kB, "B"}));

  // A favorites port that shows an identifier no lookup finds: the limit
  // counts it, the answer leaves it out.
  class Shown final : public Favorites {
   public:
    // List ignores the view and returns these identifiers as they are; Move and Toggle report
    // success and change nothing.
    explicit Shown(std::vector<std::string> ids) : ids_(std::move(ids)) {}
    std::vector<std::string> List(const FavoritesView&) override { return ids_; }
    base::Result<void> Move(std::string_view, int, const FavoritesView&) override {
      return base::Ok();
    }
    base::Result<void> Toggle(std::string_view, const FavoritesView&) override {
      return base::Ok();
    }

   private:
    std::vector<std::string> ids_;
  };
  app->SetFavorites(std::make_shared<Shown>(std::vector{unknown, kB, kC}));
  // The limit of 2 covers unknown and kB. The first is dropped, and kC is not pulled in to fill
  // the gap, so one station remains.
  EXPECT_THAT(app->ControlFavorites(2), ElementsAre(ControlStation{kB, "B"}));
}

TEST(Control, SearchWithoutAnIndexFindsNoTarget) {
  auto app = App::New({St(kA)}, std::make_shared<FullPlayer>());
  auto got = app->ControlSearch(base::Context::Background(), "jazz", 5);
  EXPECT_THAT(got, testing::ErrorIs(ErrControlTargetNotFound));
  // The same search made directly keeps ErrNoSearchIndex, which shows that the translation to a
  // control error happens in ControlSearch.
  EXPECT_THAT(app->SearchStations(base::Context::Background(), {.Text = "jazz"}),
              testing::ErrorIs(ErrNoSearchIndex));
}

TEST(Control, StatusReportsTheVolumeBeforeMute) {
  auto player = std::make_shared<FullPlayer>();
  auto app = App::New({St(kA, "Radio A")}, player);
  player->Edit([](playback::Snapshot& s) {
    s.State = State::kReconnecting;
    s.StationID = kA;
    s.Title = "Artist - Song";
    s.Gen = 12;
  });
  app->SetVolume(0.6);
  // Muting must not change the reported volume: the status below still expects 0.6.
  app->ToggleMute();
  ControlStatus st = app->ControlStatus();
  EXPECT_EQ(st.State, "reconnecting");
  EXPECT_EQ(st.StationID, kA);
  EXPECT_EQ(st.StationName, "Radio A");
  EXPECT_EQ(st.TrackTitle, "Artist - Song");
  EXPECT_EQ(st.Volume, 0.6);
  EXPECT_EQ(st.Generation, 12u);

  // Set also puts the generation back to its default of 1. No station has this identifier, so the
  // name stays empty instead of keeping Radio A.
  player->Set(State::kIdle, ID("st", 99));
  EXPECT_EQ(app->ControlStatus().StationName, "");
  app->ControlVolume(0.25);
  EXPECT_EQ(app->ControlStatus().Volume, 0.25);
}

}  // namespace
}  // namespace sonavel::app
