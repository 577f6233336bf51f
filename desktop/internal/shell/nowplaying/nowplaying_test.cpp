/*
 * Checks two directions: a playback snapshot turned into the plugin's values and the now-playing
 * picture, and media commands turned into calls on a remote. A fake remote serves the snapshot and
 * logs the calls as short strings. Most of these tests drive sync() or handle() directly on their
 * own thread, so they need no waiting. The loop and session tests start the real loop and use
 * promises to learn how far it has come. One session test needs a D-Bus daemon and playerctl and
 * is skipped without them.
 */
#include "shell/nowplaying/nowplaying.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <mutex>

#include "framework/testkit/encode.h"
#include "platform/linux/mpris.h"
#include "shell/tray/tray_menu.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using K = platform::mediasession::CommandKind;
using playback::ContentKind;
using playback::State;

catalog::Station station(std::string id, std::string name, std::string genre = "") {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Genre = std::move(genre);
  return s;
}

// The station that plays need not be in the list: "zz" still becomes the current station, named
// "Name zz", while the list holds only a and b. An empty id leaves the current station unset. The
// default generation 7 is the one the command tables send, so their commands count as current.
app::Model modelOf(std::vector<std::string> stations, std::vector<std::string> favs,
                   std::string playing, State st = State::kPlaying, uint64_t gen = 7) {
  app::Model m;
  std::vector<catalog::Station> list;
  for (const auto& id : stations) list.push_back(station(id, "Name " + id));
  m.Stations = app::SharedList<catalog::Station>(std::move(list));
  m.Favorites = app::SharedList<std::string>(std::move(favs));
  m.Playback.StationID = playing;
  m.Playback.State = st;
  m.Playback.Gen = gen;
  if (!playing.empty()) m.Current = station(playing, "Name " + playing);
  return m;
}

// A remote with every optional capability; records what it was asked.
class fakeRemote final : public Remote,
                         public lanStepper,
                         public episodeSeeker,
                         public catalogStepper {
 public:
  // The count goes up before the hook runs, so the hook sees 1 on the first read. Tests use the
  // count as a measure of how many syncs have begun.
  app::Model Model() override {
    std::scoped_lock lock(mu);
    ++models;
    // This hook runs with the mutex held. It must not call back into rec, taken or Model, which
    // lock the same non-recursive mutex and would deadlock.
    if (onModel) onModel(models);
    return model;
  }
  void PauseIfPlaying() override { rec("pause"); }
  void Select(const std::string& id) override { rec("select " + id); }
  void Toggle() override { rec("toggle"); }
  void LANNext() override { rec("lanNext"); }
  void LANPrevious() override { rec("lanPrevious"); }
  base::Error SkipBackAt(uint64_t g) override {
    rec("skipBack " + std::to_string(g));
    return {};
  }
  base::Error SkipForwardAt(uint64_t g) override {
    rec("skipForward " + std::to_string(g));
    return {};
  }
  base::Error SeekAt(uint64_t g, base::Duration p) override {
    rec("seek " + std::to_string(g) + " " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(p).count()));
    return {};
  }
  // A refusal leaves no entry in the log, so the tables below see only the station step that
  // follows it.
  bool StepCatalog(int step) override {
    if (!catalogSteps) return false;
    rec("catalog " + std::to_string(step));
    return true;
  }
  // The callback is copied under the lock and called after its release, so unlike onModel it may
  // use the remote again. The call is logged first, so a test woken by the callback finds it in
  // the list.
  void rec(std::string s) {
    std::function<void(const std::string&)> cb;
    {
      std::scoped_lock lock(mu);
      calls.push_back(s);
      cb = onCall;
    }
    if (cb) cb(s);
  }
  // Reading also empties the log, which lets a table run many cases against one remote without an
  // earlier case's calls showing up in a later one.
  std::vector<std::string> taken() {
    std::scoped_lock lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  app::Model model;
  int models = 0;
  bool catalogSteps = false;
  std::vector<std::string> calls;
  std::function<void(int)> onModel;
  std::function<void(const std::string&)> onCall;
};

// Pins which list the step walks and what happens at its ends. With favourites d, b and b playing,
// b is the last of two, so +1 wraps to d; the station order would have given c. With b as the only
// favourite the stations are walked instead, so +1 gives c. An id found in no list gives the first
// station in both directions.
TEST(NeighborTest, StepsThroughFavouritesOrStationsAndWraps) {
  struct Case {
    std::string name;
    app::Model m;
    int step;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"next wraps to the first", modelOf({"a", "b", "c"}, {}, "c"), +1, "a"},
      {"previous wraps to the last", modelOf({"a", "b", "c"}, {}, "a"), -1, "c"},
      {"next in the middle", modelOf({"a", "b", "c"}, {}, "b"), +1, "c"},
      {"two favourites: through them", modelOf({"a", "b", "c", "d"}, {"d", "b"}, "b"), +1, "d"},
      {"one favourite walks the stations", modelOf({"a", "b", "c"}, {"b"}, "b"), +1, "c"},
      {"playing outside the favourites", modelOf({"a", "b", "c"}, {"c", "a"}, "b"), +1, "c"},
      {"in no list: the first, next", modelOf({"a", "b"}, {}, "zz"), +1, "a"},
      {"in no list: the first, previous", modelOf({"a", "b"}, {}, "zz"), -1, "a"},
      {"nothing to step through", modelOf({}, {}, "a"), +1, std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty id is how neighbor says there is nothing to step to; it becomes nullopt here to
    // match the table.
    std::string got = neighbor(steppingList(c.m), c.m.Playback.StationID, c.step);
    EXPECT_EQ(got.empty() ? std::nullopt : std::optional<std::string>(got), c.want) << c.name;
  }
}

TEST(NowPlayingTest, PhasesOfThePlaybackStates) {
  namespace np = plugins::nowplaying;
  EXPECT_EQ(phaseOf(State::kConnecting), np::PhaseConnecting);
  EXPECT_EQ(phaseOf(State::kPlaying), np::PhasePlaying);
  EXPECT_EQ(phaseOf(State::kPaused), np::PhasePaused);
  EXPECT_EQ(phaseOf(State::kReconnecting), np::PhaseReconnecting);
  EXPECT_EQ(phaseOf(State::kFailed), np::PhaseFailed);
  // Buffering has no phase of its own and is expected to report idle, not connecting or playing.
  EXPECT_EQ(phaseOf(State::kBuffering), np::PhaseIdle);
  EXPECT_EQ(phaseOf(State::kIdle), np::PhaseIdle);
}

class HandleTest : public ::testing::Test {
 protected:
  // Neither the loop nor the plugin is started, so handle() is called directly and its calls are
  // in the log when it returns. The other ports stay unset.
  void SetUp() override { np_ = NewNowPlaying({.Remote = remote_}); }
  void set(app::Model m) {
    std::scoped_lock lock(remote_->mu);
    remote_->model = std::move(m);
  }
  std::shared_ptr<fakeRemote> remote_ = std::make_shared<fakeRemote>();
  std::shared_ptr<NowPlaying> np_;
};

// Runs each command against a snapshot of generation 7. The same play command on a paused station
// toggles with generation 7 and does nothing with 6, so a late button press cannot act on a newer
// item. Play is a toggle only from paused; while connecting, reconnecting or playing it must not
// stop what is under way.
TEST_F(HandleTest, CommandsBecomeRemoteActions) {
  struct Case {
    std::string name;
    app::Model m;
    K kind;
    uint64_t gen;
    std::vector<std::string> want;
  };
  app::Model episode = modelOf({"a", "b"}, {}, "a");
  // Only the kind changes, and station b stays in the list. An empty result for next therefore
  // shows that the kind blocks the step, not that there was nowhere to go.
  episode.Playback.Kind = ContentKind::kEpisode;
  app::Model lanTrack = modelOf({"a", "b"}, {}, "a");
  lanTrack.Playback.Kind = ContentKind::kLanTrack;
  app::Model lanChannel = lanTrack;
  lanChannel.Playback.Kind = ContentKind::kLanChannel;
  const std::vector<Case> cases = {
      {"play while connecting", modelOf({"a"}, {}, "a", State::kConnecting), K::kPlay, 7, {}},
      {"play while reconnecting", modelOf({"a"}, {}, "a", State::kReconnecting), K::kPlay, 7, {}},
      {"play while playing", modelOf({"a"}, {}, "a", State::kPlaying), K::kPlay, 7, {}},
      {"play while paused", modelOf({"a"}, {}, "a", State::kPaused), K::kPlay, 7, {"toggle"}},
      {"an older generation", modelOf({"a"}, {}, "a", State::kPaused), K::kPlay, 6, {}},
      {"toggle", modelOf({"a"}, {}, "a"), K::kToggle, 7, {"toggle"}},
      {"pause", modelOf({"a"}, {}, "a"), K::kPause, 7, {"pause"}},
      {"stop", modelOf({"a"}, {}, "a"), K::kStop, 7, {"pause"}},
      {"next", modelOf({"a", "b"}, {}, "a"), K::kNext, 7, {"select b"}},
      {"previous wraps", modelOf({"a", "b", "c"}, {}, "a"), K::kPrevious, 7, {"select c"}},
      {"seek during a station", modelOf({"a"}, {}, "a"), K::kSeek, 7, {}},
      {"skip during a station", modelOf({"a"}, {}, "a"), K::kSkipForward, 7, {}},
      {"next during an episode", episode, K::kNext, 7, {}},
      {"previous during an episode", episode, K::kPrevious, 7, {}},
      {"seek during an episode", episode, K::kSeek, 7, {"seek 7 42"}},
      {"skip back during an episode", episode, K::kSkipBack, 7, {"skipBack 7"}},
      {"toggle during an episode", episode, K::kToggle, 7, {"toggle"}},
      {"next of a LAN track", lanTrack, K::kNext, 7, {"lanNext"}},
      {"previous of a LAN track", lanTrack, K::kPrevious, 7, {"lanPrevious"}},
      {"next of a LAN channel", lanChannel, K::kNext, 7, {}},
      {"toggle of a LAN channel", lanChannel, K::kToggle, 7, {"toggle"}},
  };
  for (const Case& c : cases) {
    set(c.m);
    // The 42 seconds go along with every command, but only the seek's log entry carries them, as
    // "seek 7 42". The skips pass on just the generation.
    np_->handle(c.kind, c.gen, std::chrono::seconds(42));
    EXPECT_EQ(remote_->taken(), c.want) << c.name;
  }
}

// Once the remote accepts the catalog step, no select may follow, although station b is there to
// step to. Next arrives as 1 and previous as -1.
TEST_F(HandleTest, TheCatalogStepTakesOverNextAndPrevious) {
  remote_->catalogSteps = true;
  set(modelOf({"a", "b"}, {}, "a"));
  np_->handle(K::kNext, 7, {});
  np_->handle(K::kPrevious, 7, {});
  EXPECT_THAT(remote_->taken(), ElementsAre("catalog 1", "catalog -1"));
}

TEST(NowPlayingSyncTest, TheShownNameIsTheFavouritesNameAndALateLogoReachesTheChain) {
  auto remote = std::make_shared<fakeRemote>();
  app::Model m = modelOf({"a"}, {"a"}, "a");
  m.FavoriteNames["a"] = app::FavoriteName{.Name = "My Jazz"};
  remote->model = m;
  std::string logo;
  // The logo callback holds the string by reference, so assigning the string later changes what
  // the next sync is given.
  auto np = NewNowPlaying(
      {.Remote = remote, .Logo = [&](const catalog::Station&) { return artwork::Bytes(logo); }});
  ASSERT_THAT(np->Plugin().Start(base::Context::Background()), IsOk());
  np->sync();
  pluginhost::ValueMap v = np->Plugin().Values();
  // The station's own name is "Name a"; the name stored with the favourite wins over it.
  EXPECT_EQ(v["station.name"].String, "My Jazz");
  EXPECT_NE(np->Image().Level, artwork::Level::Logo);

  // The logo arrives after the station began: same generation, new art.
  logo = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
  np->sync();
  EXPECT_EQ(np->Image().Level, artwork::Level::Logo);
  EXPECT_EQ(np->Image().Data.View(), logo);
}

// Without the episode hook an episode takes its own path: the show art is
// the picture (not the station logo of the station that played before),
// and the station plugin keeps what it had; the station path takes over
// again for the next station.
TEST(NowPlayingSyncTest, AnEpisodeShowsItsShowArtAndTheStationComesBack) {
  auto remote = std::make_shared<fakeRemote>();
  remote->model = modelOf({"a"}, {}, "a");
  // The PNG signature and 64 filler bytes are enough here, as only the level and the bytes are
  // compared. The length 8 is given explicitly, and the different fillers keep the logo and the
  // show art apart.
  const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'l');
  const std::string show = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 's');
  std::vector<std::string> asked;
  auto np = NewNowPlaying({.Remote = remote,
                           .Logo = [&](const catalog::Station&) { return artwork::Bytes(logo); },
                           .EpisodeArt =
                               [&](const std::string& key) {
                                 asked.push_back(key);
                                 return artwork::Bytes(show);
                               }});
  ASSERT_THAT(np->Plugin().Start(base::Context::Background()), IsOk());
  np->sync();
  ASSERT_EQ(np->Image().Level, artwork::Level::Logo);

  // The episode snapshot starts as a copy of the station's, so what ties it to the station has to
  // be cleared by hand: the current station and its id. The generations run 7, 2, 3 through this
  // test: a new item is recognised here even when its number is lower.
  app::Model ep = remote->model;
  ep.Current.reset();
  ep.Playback.StationID.clear();
  ep.Playback.Kind = playback::ContentKind::kEpisode;
  ep.Playback.Episode.Key = "ep-1";
  ep.Playback.Gen = 2;
  remote->model = ep;
  np->sync();
  EXPECT_EQ(np->Image().Level, artwork::Level::Show);
  EXPECT_EQ(np->Image().Data.View(), show);
  // One sync asks for the show art once, by the episode's key.
  EXPECT_EQ(asked, std::vector<std::string>{"ep-1"});

  app::Model back = modelOf({"a"}, {}, "a");
  back.Playback.Gen = 3;
  remote->model = back;
  np->sync();
  EXPECT_EQ(np->Image().Level, artwork::Level::Logo);
  EXPECT_EQ(np->Image().Data.View(), logo);
}

// There is no expectation to check: the test passes when none of these calls crashes or hangs,
// with no remote and no session opener given.
TEST(NowPlayingSyncTest, ClosingTwiceOrBeforeStartDoesNotFail) {
  auto np = NewNowPlaying({});
  np->Close();
  np->Close();
  np->Start({});  // after Close the loop ends at once
  np->Wake();
}

// The loop: two wakes before the task runs give one sync. Nothing plays,
// so no station art begins: that would wake the loop once more by itself.
TEST(NowPlayingSyncTest, WakesBeforeTheTaskRunsCoalesce) {
  auto remote = std::make_shared<fakeRemote>();
  remote->model = modelOf({"a"}, {}, "", State::kIdle, 0);
  std::promise<void> first;
  remote->onModel = [&](int n) {
    // Only the first read may set the promise, since setting it a second time throws.
    if (n == 1) first.set_value();
  };
  auto np = NewNowPlaying({.Remote = remote});
  np->Wake();
  np->Wake();
  np->Start({});
  np->Wake();  // at most one more sync
  // Without this wait, Close could end the loop before its first sync, and the bound below would
  // hold without showing anything.
  first.get_future().wait();
  np->Close();
  std::scoped_lock lock(remote->mu);
  // One read serves the two wakes before Start and at most one more serves the wake after it.
  // Three would mean that the wakes were queued one by one.
  EXPECT_LE(remote->models, 2);
}

// The media session on a private bus: playerctl sees the station and its
// state, and its buttons come back as commands.
TEST(NowPlayingSessionTest, PlayerctlSeesTheStationAndStepsIt) {
  SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
  SONAVEL_SKIP_UNLESS_PROGRAM("playerctl");
  auto bus = ::sonavel::testing::DbusSession::Start();
  ASSERT_THAT(bus, IsOk());
  // Has to come before the session opens and before playerctl runs, as both find the bus through
  // the environment.
  bus->SetEnv();

  auto remote = std::make_shared<fakeRemote>();
  remote->model = modelOf({"a", "b", "c"}, {}, "b");
  std::promise<void> first, synced;
  remote->onModel = [&](int n) {
    // Reads after the second pass by, because a promise can be set only once.
    if (n == 1) first.set_value();
    if (n == 2) synced.set_value();
  };
  std::promise<std::string> selected;
  remote->onCall = [&](const std::string& c) {
    if (c.starts_with("select")) selected.set_value(c);
  };
  auto np = NewNowPlaying({.Remote = remote});
  ASSERT_THAT(np->Plugin().Start(base::Context::Background()), IsOk());
  std::promise<void> opened;
  np->Start([&]() -> base::Result<std::shared_ptr<platform::mediasession::Session>> {
    auto s = platform::linux::OpenMediaSession({});
    // Signalled before the result is looked at, so a session that fails to open ends in failed
    // expectations below and not in a wait without end.
    opened.set_value();
    if (!s) return std::unexpected(s.error());
    return std::shared_ptr<platform::mediasession::Session>(std::move(*s));
  });
  opened.get_future().wait();
  // The first wake runs after the session is set; the second sync begins
  // only after the first one published.
  np->Wake();
  // The second wake has to wait for the first read. Sent earlier, the two could merge into one
  // sync, and the second read might never come.
  first.get_future().wait();
  np->Wake();
  synced.get_future().wait();

  // A program that fails is recorded as a test failure and gives an empty string, so the result is
  // not dereferenced without a value.
  auto run = [](std::vector<std::string> argv) {
    auto r = ::sonavel::testing::RunProgram({.argv = std::move(argv)});
    EXPECT_THAT(r, IsOk());
    return r ? r->out : std::string();
  };
  EXPECT_EQ(run({"playerctl", "-p", "sonavel", "metadata", "--format", "{{title}}"}), "Name b\n");
  EXPECT_EQ(run({"playerctl", "-p", "sonavel", "status"}), "Playing\n");
  run({"playerctl", "-p", "sonavel", "next"});
  // The command comes back over the bus and may arrive after playerctl has exited, so the test
  // waits for the call. From b in a, b, c the next station is c.
  auto f = selected.get_future();
  EXPECT_EQ(f.get(), "select c");
  np->Close();
}

}  // namespace
}  // namespace sonavel::shell

namespace sonavel::shell {
namespace {

// The local branch in place: while the local music controller plays the
// snapshot's item, now playing shows the file's tags and its embedded cover
// (never the station path's logo); another item takes the station path.
TEST(NowPlayingSyncTest, ALocalFileShowsItsTagsAndEmbeddedCover) {
  auto remote = std::make_shared<fakeRemote>();
  app::Model m;
  // The id equals the track's ID below; together with the Local flag it ties the snapshot to the
  // file the controller plays.
  m.Playback.StationID = "t1";
  m.Playback.Local = true;
  m.Playback.Gen = 4;
  m.Playback.State = State::kPlaying;
  remote->model = m;
  // 16 by 16 pixels of four bytes make 1024 bytes, encoded as a real PNG, unlike the logo with its
  // filler.
  std::vector<uint8_t> px(16 * 16 * 4, 200);
  auto encoded = framework::testkit::EncodePng(16, 16, px);
  const std::string cover(encoded.begin(), encoded.end());
  const std::string logo = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'l');
  plugins::localmusic::Track track{.ID = "t1",
                                   .Name = "a.mp3",
                                   .Title = "Song",
                                   .Artist = "Band",
                                   .Album = "LP",
                                   .HasCover = true};
  std::vector<std::string> read;
  std::deque<std::function<void()>> steps;
  auto np = NewNowPlaying(
      {.Remote = remote, .Logo = [&](const catalog::Station&) { return artwork::Bytes(logo); }});
  // Installs the hook for local files, so it comes before the first sync. Because spawn is given,
  // useLocal keeps it and starts no task: the cover step waits in the queue until the test runs
  // it.
  np->useLocal({.playing = [&] { return std::make_pair(track, true); },
                .cover = [&](std::string_view id) -> base::Result<localCover> {
                  read.emplace_back(id);
                  return localCover{cover, "image/png"};
                },
                .spawn = [&](std::function<void()> fn) { steps.push_back(std::move(fn)); }});
  ASSERT_THAT(np->Plugin().Start(base::Context::Background()), IsOk());
  np->sync();
  // For a local file the album is sent in the place of the station's name.
  EXPECT_EQ(np->Plugin().Values()["station.name"].String, "LP");
  auto [t, ok] = np->Current();
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.Artist, "Band");
  EXPECT_EQ(t.Title, "Song");
  ASSERT_EQ(steps.size(), 1u);
  // Called while still in the queue and removed afterwards, so the function is not destroyed while
  // it runs.
  steps.front()();
  steps.pop_front();
  EXPECT_EQ(read, std::vector<std::string>{"t1"});
  EXPECT_EQ(np->Image().Level, artwork::Level::Cover);
  EXPECT_EQ(np->Image().Source, "local");
  np->sync();
  EXPECT_TRUE(steps.empty()) << "the same track is resolved once";

  // The controller plays something else: the station path shows the logo.
  remote->model = modelOf({"a"}, {}, "a", State::kPlaying, 5);
  // The playing port still reports t1, but the snapshot now names station a and modelOf does not
  // set the Local flag, so the local branch must stand aside.
  np->sync();
  EXPECT_EQ(np->Image().Level, artwork::Level::Logo);
  EXPECT_EQ(np->Plugin().Values()["station.name"].String, "Name a");
  np->Close();
}

}  // namespace
}  // namespace sonavel::shell
