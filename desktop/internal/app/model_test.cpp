// The per-frame Model: what it shows and exactly when its cache is rebuilt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

// The stored order is c, old, b. The alias turns old into b, which takes old's place in the order;
// the later b is then skipped as already seen, leaving c, b.
TEST(Model, AliasedFavoritesShowOnceUnderTheCurrentIdentifier) {
  std::string b = ID("st", 2), c = ID("st", 3), old = ID("st", 90);
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {c, old, b};
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetStations({St(b), St(c)}, {{old, b}});
  app->SetLibrary(lib);
  Model m = app->Model();
  EXPECT_THAT(m.Favorites.ToVector(), ElementsAre(c, b));
  EXPECT_TRUE(m.IsFavorite(b));
  EXPECT_FALSE(m.IsFavorite(old));  // aliases are not resolved
}

TEST(Model, AFavoriteShowsOnceItsStationIsListed) {
  std::string a = ID("cs", 1), b = ID("st", 2);
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {a, b};
  auto app = App::New({St(b)}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  EXPECT_THAT(app->Model().Favorites.ToVector(), ElementsAre(b));
  // Until now a was hidden, not forgotten: the rebuild skips identifiers without a listed station.
  // Adding the station resets the cache, and a comes back at its stored place, ahead of b, not at
  // the end.
  app->AddStation(St(a));
  EXPECT_THAT(app->Model().Favorites.ToVector(), ElementsAre(a, b));
}

TEST(Model, CurrentIsTheFirstListedStationThatPlays) {
  std::string a = ID("st", 1);
  auto player = std::make_shared<FullPlayer>();
  // Two rows share one identifier. The index keeps both the first and the last place of an
  // identifier, and Current has to be read from the first.
  auto app = App::New({St(a, "first"), St(a, "second")}, player);
  player->Set(playback::State::kPlaying, a);
  Model m = app->Model();
  ASSERT_TRUE(m.Current);
  EXPECT_EQ(m.Current->Name, "first");

  // An identifier outside the list has no place in the index, so Current stays empty although the
  // player reports that it is playing.
  player->Set(playback::State::kPlaying, ID("st", 2));
  EXPECT_FALSE(app->Model().Current);
}

// The sampler's model is what plays, as Model gives it, and nothing that
// needs the favourites: a sample never reads them, whatever their number.
TEST(Model, ThePlaybackModelIsWhatPlaysWithoutTheFavorites) {
  std::string a = ID("st", 1), b = ID("st", 2);
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {a, b};
  auto player = std::make_shared<FullPlayer>();
  auto app = App::New({St(a, "first"), St(a, "second"), St(b, "other")}, player);
  app->SetLibrary(lib);
  // The cases cover an empty identifier, one listed twice (the first row wins), one listed once
  // while paused, and one that is not listed. Only the identifier decides Current; the player
  // state is passed through.
  struct Case {
    playback::State state;
    std::string playing, current;
  } cases[] = {{playback::State::kIdle, "", ""},
               {playback::State::kPlaying, a, "first"},
               {playback::State::kPaused, b, "other"},
               {playback::State::kPlaying, ID("st", 3), ""}};
  // Taken after SetLibrary, so reads made while attaching the library do not count against the
  // samples.
  const int reads = lib->favoriteReads;
  for (const Case& k : cases) {
    player->Set(k.state, k.playing);
    Model m = app->PlaybackModel();
    EXPECT_EQ(m.Playback.State, k.state);
    EXPECT_EQ(m.Playback.StationID, k.playing);
    EXPECT_EQ(m.Current ? m.Current->Name : "", k.current) << k.playing;
    EXPECT_TRUE(m.Favorites.empty());
    // Current is copied out of the App's station list, but the list itself is not handed over, so
    // a sample carries just Playback and Current.
    EXPECT_TRUE(m.Stations.empty());
  }
  EXPECT_EQ(lib->favoriteReads, reads) << "a sample read the favourites";
  // The counterpart to the checks above: the full Model does find both favourites, so the empty
  // lists were not due to an empty library.
  EXPECT_EQ(app->Model().Favorites.size(), 2u);
}

// Each favourite's station comes with the model: the first listed station
// with its identifier, as StationByID finds it, also after the list grew.
TEST(Model, FavoriteStationsAreTheFirstListedOnes) {
  std::string a = ID("st", 1), b = ID("st", 2), c = ID("cs", 3);
  auto lib = std::make_shared<FakeLibrary>();
  // Two of the four have no listed station at first: st 9, which never gets one, and c, which is
  // added later. The first model therefore shows b, a.
  lib->favorites = {b, ID("st", 9), a, c};
  auto app =
      App::New({St(a, "first"), St(b, "bee"), St(a, "second")}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  auto names = [](const Model& m) {
    std::vector<std::string> out;
    for (size_t i = 0; i < m.Favorites.size(); ++i) {
      const catalog::Station* st = m.FavoriteStation(i);
      out.push_back(st ? st->Name : "-");
      // Compares addresses, not contents: the place stored with the favourites and the index
      // lookup must lead to the same element of this model's own list.
      EXPECT_EQ(st, m.StationByID(m.Favorites[i])) << m.Favorites[i];
    }
    // One past the end is outside both the stored places and Favorites, so the answer is null
    // rather than a read out of range.
    EXPECT_EQ(m.FavoriteStation(m.Favorites.size()), nullptr);
    return out;
  };
  Model m = app->Model();
  EXPECT_THAT(m.Favorites.ToVector(), ElementsAre(b, a));
  EXPECT_THAT(names(m), ElementsAre("bee", "first"));
  app->AddStation(St(c, "custom"));
  Model grown = app->Model();
  EXPECT_THAT(names(grown), ElementsAre("bee", "first", "custom"));
  // Both lists may share storage after the append, but m keeps its length of 3 and its own
  // favourites and places, so the new row is out of its reach.
  EXPECT_THAT(names(m), ElementsAre("bee", "first")) << "a model handed out changed";
}

TEST(Model, OfflineRefusalsCountWithoutPublishedSettings) {
  auto app = App::New({St(ID("st", 1))}, std::make_shared<FullPlayer>());
  int notices = 0;
  app->SetLANChanged([&notices] { ++notices; });
  app->SetOfflineCheck([](const std::string&) { return true; });
  // The offline check answers true, so each Select is refused and counted. Model adds that count
  // to the published sequence, here 0 + 3, and every refusal sends one change notice.
  for (int i = 0; i < 3; ++i) app->Select(ID("st", 1));
  Model m = app->Model();
  EXPECT_EQ(m.LANSettings->Client.OfflineStopSeq, 3u);
  EXPECT_EQ(notices, 3);

  LANSettings published;
  published.Client.OfflineStopSeq = 10;
  app->SetLANSettings(published);
  // Publishing does not restart the App's own count: the 3 refusals are added to the published 10.
  EXPECT_EQ(app->Model().LANSettings->Client.OfflineStopSeq, 13u);
  // Model builds a new settings record when the published one or the refusal count changes,
  // instead of writing to the one m shares.
  EXPECT_EQ(m.LANSettings->Client.OfflineStopSeq, 3u);  // an earlier record stays as it was
}

TEST(Model, SteadyStateSharesEverythingAndReadsNothing) {
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {ID("st", 1)};
  lib->history = {"jazz"};
  auto app = App::New({St(ID("st", 1)), St(ID("st", 2))}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  // The first call fills the cache; the reads it needs are left out by taking the baseline after
  // it.
  Model first = app->Model();
  int reads = lib->Reads();
  for (int i = 0; i < 5; ++i) {
    Model m = app->Model();
    // SameAs compares storage, so a list rebuilt with equal contents would fail here. The LAN
    // pointers below are likewise compared by address.
    EXPECT_TRUE(m.Stations.SameAs(first.Stations));
    EXPECT_TRUE(m.Favorites.SameAs(first.Favorites));
    EXPECT_TRUE(m.History.SameAs(first.History));
    EXPECT_EQ(m.LAN, first.LAN);
    EXPECT_EQ(m.LANSettings, first.LANSettings);
  }
  EXPECT_EQ(lib->Reads(), reads);
}

// Which operations make the next Model read the library again (the cache
// was reset or dropped) and which leave it alone.
TEST(Model, CacheIsInvalidatedExactlyByTheseOperations) {
  // The effect is seen only through the fake library's read counter: a rebuild has to ask it for
  // the history, and a valid cache asks it for nothing.
  enum Effect { kNone, kRebuild };
  std::string fav = ID("st", 1), plain = ID("st", 2), custom = ID("cs", 3);
  struct Case {
    const char* name;
    std::function<void(App&, FakeLibrary&)> op;
    Effect effect;
  } cases[] = {
      {"SetStations",
       [&](App& a, FakeLibrary&) {
         a.SetStations({St(fav), St(plain)}, {});
       },
       kRebuild},
      {"SetCatalog", [&](App& a, FakeLibrary&) { a.SetCatalog({St(fav)}, {}, nullptr, {}); },
       kRebuild},
      {"SetDetails", [](App& a, FakeLibrary&) { a.SetDetails(nullptr); }, kRebuild},
      {"AddStation", [&](App& a, FakeLibrary&) { a.AddStation(St(custom)); }, kRebuild},
      {"RemoveStation", [&](App& a, FakeLibrary&) { a.RemoveStation(plain); }, kRebuild},
      {"RemoveStation absent", [](App& a, FakeLibrary&) { a.RemoveStation(ID("st", 99)); }, kNone},
      {"SetTakedown", [](App& a, FakeLibrary&) { a.SetTakedown({}); }, kRebuild},
      {"SetFavorites", [](App& a, FakeLibrary&) { a.SetFavorites(nullptr); }, kRebuild},
      {"ToggleFavorite", [&](App& a, FakeLibrary&) { a.ToggleFavorite(plain); }, kRebuild},
      {"MoveFavorite", [&](App& a, FakeLibrary&) { a.MoveFavorite(fav, 0); }, kRebuild},
      {"RecordSearch", [](App& a, FakeLibrary&) { a.RecordSearch("news"); }, kRebuild},
      {"LibraryChanged", [](App& a, FakeLibrary&) { a.LibraryChanged(); }, kRebuild},
      {"RestoreLastStation", [&](App& a, FakeLibrary&) { a.RestoreLastStation(plain); }, kRebuild},
      {"SetRepository",
       [&](App& a, FakeLibrary&) {
         a.SetRepository(std::make_shared<FakeReader>(std::vector{St(fav)}), {}, {});
       },
       kRebuild},
      {"SetVolume", [](App& a, FakeLibrary&) { a.SetVolume(0.4); }, kNone},
      {"ToggleMute", [](App& a, FakeLibrary&) { a.ToggleMute(); }, kNone},
      {"Select", [&](App& a, FakeLibrary&) { a.Select(plain); }, kNone},
      {"SetSystemFindings", [](App& a, FakeLibrary&) { a.SetSystemFindings({{"aac"}}); }, kNone},
      {"SetHistoryRecorder", [](App& a, FakeLibrary&) { a.SetHistoryRecorder(nullptr); }, kNone},
      {"SetLANSettings", [](App& a, FakeLibrary&) { a.SetLANSettings({}); }, kNone},
      {"KeepCatalogRows without a reader", [&](App& a, FakeLibrary&) { a.KeepCatalogRows({fav}); },
       kNone},
  };
  // Each case gets a fresh library and App, so an invalidation left by one operation cannot show
  // up as the effect of the next.
  for (const Case& c : cases) {
    auto lib = std::make_shared<FakeLibrary>();
    lib->favorites = {fav};
    auto app = App::New({St(fav), St(plain)}, std::make_shared<FullPlayer>());
    app->SetLibrary(lib);
    (void)app->Model();
    // The Model call before this fills the cache. Without it the later call would rebuild in any
    // case, and the kNone cases would fail.
    int reads = lib->Reads();
    c.op(*app, *lib);
    (void)app->Model();
    // The baseline precedes the operation, so counted reads made by the operation itself show up
    // too, not only those of the following Model.
    EXPECT_EQ(lib->Reads() > reads, c.effect == kRebuild) << c.name;
  }
}

// The catalog row keeper rebuilds the favorites only when a new row is one.
TEST(Model, NewCatalogRowsRebuildTheFavoritesOnlyWhenOneIsAFavorite) {
  std::string fav = ID("st", 1), plain = ID("st", 2);
  auto lib = std::make_shared<FakeLibrary>();
  auto reader = std::make_shared<FakeReader>(std::vector{St(fav), St(plain)});
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  app->SetRepository(reader, {}, {});
  // History reads serve as the rebuild signal because makeFavorites fetches the history every
  // time, whichever way it gets the favourites.
  auto historyReads = [&] {
    std::scoped_lock lock(lib->mu_);
    return lib->historyReads;
  };
  Model m = app->Model();
  {
    std::scoped_lock lock(lib->mu_);
    lib->favorites = {fav};  // changed behind the App's back: not shown yet
  }
  // The cache built for m is still valid, so the library's new content stays unseen.
  EXPECT_TRUE(app->Model().Favorites.empty());
  int history = historyReads();

  ASSERT_THAT(app->PrepareCatalogRows(base::Context::Background(), {plain}), testing::IsOk());
  // The list grew from 0 to 1 row while the favourites cache was kept. Its places belong to the
  // older list, so Model leaves them out when the lists differ.
  Model next = app->Model();
  EXPECT_EQ(next.Stations.size(), 1u);
  EXPECT_EQ(historyReads(), history);
  EXPECT_TRUE(next.Favorites.empty());

  // This row is a favourite, so the cache is rebuilt and the library change made earlier finally
  // shows.
  ASSERT_THAT(app->PrepareCatalogRows(base::Context::Background(), {fav}), testing::IsOk());
  next = app->Model();
  EXPECT_GT(historyReads(), history);
  EXPECT_THAT(next.Favorites.ToVector(), ElementsAre(fav));
  // m was taken before either row arrived and keeps its empty list.
  EXPECT_EQ(m.Stations.size(), 0u);
}

}  // namespace
}  // namespace sonavel::app
