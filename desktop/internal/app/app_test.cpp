// The App's station list, taken-down rules, details, library volume and
// favorites.

#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

std::vector<std::string> IDs(const SharedList<catalog::Station>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST(Origin, ThreeCharactersDecide) {
  struct Case {
    std::string_view id;
    bool custom;
  } cases[] = {{"cs_", true}, {"cs_2j4k", true}, {"cs", false},      {"c", false},
               {"", false},   {"csx_1", false},  {"st_cs_1", false}, {"CS_1", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsCustomID(c.id), c.custom) << c.id;
    EXPECT_EQ(StationOrigin(c.id), c.custom ? kOriginCustom : kOriginCatalog) << c.id;
  }
}

TEST(Takedown, OnlyTrueCatalogEntriesRefuse) {
  auto player = std::make_shared<FullPlayer>();
  std::string down = ID("st", 1), kept = ID("st", 2), custom = ID("cs", 3), other = ID("st", 4);
  auto app = App::New({St(down), St(kept), St(custom), St(other)}, player);
  app->SetTakedown({{down, true}, {kept, false}, {custom, true}});
  ASSERT_TRUE(player->admits);
  struct Case {
    std::string id;
    bool takenDown;
  } cases[] = {{down, true}, {kept, false}, {custom, false}, {other, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(app->IsTakenDown(c.id), c.takenDown) << c.id;
    EXPECT_EQ(player->admits(c.id), !c.takenDown) << c.id;
  }
  // The whole map as given, values included.
  EXPECT_EQ(app->CatalogState().TakenDown->size(), 3u);

  // A taken-down favorite is hidden; with the value false it shows.
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {down, kept, custom};
  app->SetLibrary(lib);
  EXPECT_THAT(app->Model().Favorites.ToVector(), ElementsAre(kept, custom));
}

// The player copies the admission test and calls it on its connect tasks,
// which may still run while the App goes away: the test then keeps
// answering from the last taken-down map instead of reaching the App.
TEST(Takedown, TheAdmissionTestOutlivesTheApp) {
  auto player = std::make_shared<FullPlayer>();
  std::string down = ID("st", 1), kept = ID("st", 2);
  auto app = App::New({St(down), St(kept)}, player);
  app->SetTakedown({{down, true}});
  std::function<bool(const std::string&)> copied = player->admits;
  ASSERT_TRUE(copied);
  app.reset();
  EXPECT_FALSE(player->admits);  // withdrawn from the player
  EXPECT_FALSE(copied(down));
  EXPECT_TRUE(copied(kept));
}

TEST(StationList, AddReplacesTheLastDuplicateAndKeepsOldModels) {
  std::string a = ID("cs", 1), b = ID("st", 2);
  auto app = App::New({St(a, "first"), St(b), St(a, "second")}, std::make_shared<FullPlayer>());
  Model before = app->Model();

  app->AddStation(St(a, "edited"));
  Model after = app->Model();
  ASSERT_EQ(after.Stations.size(), 3u);
  EXPECT_EQ(after.Stations[0].Name, "first");
  EXPECT_EQ(after.Stations[2].Name, "edited");
  EXPECT_EQ(before.Stations[2].Name, "second");  // a list handed out never changes

  app->AddStation(St(ID("cs", 9)));
  EXPECT_EQ(app->Model().Stations.size(), 4u);
  EXPECT_EQ(before.Stations.size(), 3u);
}

// A new station goes into the list's spare room: the entries already there
// are neither copied nor moved, and lists handed out before keep their
// length. Only a list without room is copied, with room for 32 more.
TEST(StationList, AddingANewStationAppendsInPlace) {
  auto app = App::New({St(ID("st", 1)), St(ID("st", 2))}, std::make_shared<FullPlayer>());
  app->AddStation(St(ID("cs", 1)));  // no room yet: copied once
  SharedList<catalog::Station> first = app->CatalogState().Stations;
  for (int i = 2; i <= 33; ++i) app->AddStation(St(ID("cs", i)));
  SharedList<catalog::Station> later = app->CatalogState().Stations;
  ASSERT_EQ(later.size(), 35u);
  EXPECT_EQ(&later[0], &first[0]);  // 32 appends into the room: no copy
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(later[34].ID, ID("cs", 33));

  app->AddStation(St(ID("cs", 34)));  // the room is used up: a copy
  EXPECT_NE(&app->CatalogState().Stations[0], &first[0]);
  EXPECT_EQ(app->CatalogState().Stations.size(), 36u);
}

// An append to a list that is no longer the longest view of its storage
// copies, so the longer view keeps what it shows.
TEST(StationList, AppendToAnOlderListNeverOverwrites) {
  std::vector<std::string> v = {"a"};
  v.reserve(8);
  SharedList<std::string> base(std::move(v));
  SharedList<std::string> one = base.Append("b", 8);
  SharedList<std::string> other = base.Append("c", 8);
  EXPECT_THAT(one.ToVector(), ElementsAre("a", "b"));
  EXPECT_THAT(other.ToVector(), ElementsAre("a", "c"));
  EXPECT_EQ(&one[0], &base[0]);
  EXPECT_NE(&other[0], &base[0]);
  EXPECT_FALSE(one.SameAs(base));
  EXPECT_TRUE(one.SameAs(SharedList<std::string>(one)));
}

// Many stations added at once end as the same adds one by one would leave
// them: a known identifier replaces its last station, a new one is appended
// (also when it comes twice in one batch), and each is found by its
// identifier afterwards.
TEST(StationList, AddingManyAtOnceIsAddingEachInTurn) {
  std::string a = ID("cs", 1), b = ID("st", 2), c = ID("cs", 3), d = ID("cs", 4);
  std::vector<catalog::Station> start = {St(a, "first"), St(b), St(a, "second")};
  std::vector<catalog::Station> batch = {St(c, "c1"), St(a, "edited"), St(d), St(c, "c2")};
  auto one = App::New(start, std::make_shared<FullPlayer>());
  auto all = App::New(start, std::make_shared<FullPlayer>());
  Model before = all->Model();
  for (const catalog::Station& st : batch) one->AddStation(st);
  all->AddStations(batch.size(), [&batch](size_t i) { return batch[i]; });
  SharedList<catalog::Station> want = one->Model().Stations, got = all->Model().Stations;
  EXPECT_THAT(IDs(got), ElementsAre(a, b, a, c, d));
  ASSERT_EQ(IDs(got), IDs(want));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Name, want[i].Name) << i;
  EXPECT_EQ(got[2].Name, "edited");
  EXPECT_EQ(got[3].Name, "c2");
  EXPECT_EQ(before.Stations.size(), 3u);
  struct Case {
    std::string id, name;
  } cases[] = {{a, "first"}, {b, ""}, {c, "c2"}, {d, ""}};
  for (const Case& k : cases) {
    std::optional<catalog::Station> st = all->FullStation(k.id);
    ASSERT_TRUE(st) << k.id;
    if (!k.name.empty()) {
      EXPECT_EQ(st->Name, k.name) << k.id;
    }
  }
  EXPECT_FALSE(all->FullStation(ID("cs", 5)));
}

// A favourites port that keeps the view of a command.
class KeepingFavorites final : public Favorites {
 public:
  std::vector<std::string> List(const FavoritesView&) override { return {}; }
  base::Result<void> Move(std::string_view, int, const FavoritesView&) override {
    return base::Ok();
  }
  base::Result<void> Toggle(std::string_view, const FavoritesView& view) override {
    kept = view;
    return base::Ok();
  }
  FavoritesView kept;
};

// The view a command was given answers for the stations of its time, while
// stations added afterwards are found by the App's own lookups.
TEST(StationList, AKeptViewSeesTheListOfItsCommand) {
  std::string a = ID("cs", 1), b = ID("cs", 2);
  auto fav = std::make_shared<KeepingFavorites>();
  auto app = App::New({St(a)}, std::make_shared<FullPlayer>());
  app->SetFavorites(fav);
  app->ToggleFavorite(a);
  ASSERT_TRUE(fav->kept.Has);
  for (int i = 0; i < 40; ++i) app->AddStation(St(i == 0 ? b : ID("cs", 100 + i)));
  EXPECT_TRUE(fav->kept.Has(a));
  EXPECT_FALSE(fav->kept.Has(b)) << "added after the command";
  EXPECT_TRUE(app->FullStation(b));
  EXPECT_TRUE(app->FullStation(ID("cs", 139)));
  app->RemoveStation(b);
  EXPECT_FALSE(app->FullStation(b));
  EXPECT_TRUE(app->FullStation(ID("cs", 139)));
}

// A map handed out never changes: an entry written through one copy goes
// into storage of that copy's own, and copies of one storage are the same.
TEST(StationList, SharedMapCopiesBeforeAWrite) {
  SharedMap<std::string, FavoriteName> names;
  names["st_1"] = {.Name = "Morning"};
  SharedMap<std::string, FavoriteName> handedOut = names;
  EXPECT_TRUE(handedOut.SameAs(names));
  names["st_1"].Name = "Evening";
  names["st_2"] = {.Name = "Two"};
  EXPECT_FALSE(handedOut.SameAs(names));
  ASSERT_EQ(handedOut.size(), 1u);
  EXPECT_EQ(handedOut.find("st_1")->second.Name, "Morning");
  EXPECT_EQ(names.find("st_1")->second.Name, "Evening");
  // Equal entries in other storage are equal; empty maps are the same.
  SharedMap<std::string, FavoriteName> again(
      std::map<std::string, FavoriteName>(handedOut.begin(), handedOut.end()));
  EXPECT_FALSE(again.SameAs(handedOut));
  EXPECT_TRUE(again == handedOut);
  EXPECT_FALSE(again == names);
  EXPECT_TRUE((SharedMap<std::string, FavoriteName>().SameAs({})));
}

TEST(StationList, RemoveTakesOnlyTheLastDuplicate) {
  std::string a = ID("cs", 1), b = ID("st", 2);
  auto lib = std::make_shared<FakeLibrary>();
  auto app = App::New({St(a, "first"), St(b), St(a, "second")}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  (void)app->Model();
  int reads = lib->Reads();

  app->RemoveStation(ID("cs", 77));  // no match: not even the cache changes
  (void)app->Model();
  EXPECT_EQ(lib->Reads(), reads);

  app->RemoveStation(a);
  Model m = app->Model();
  EXPECT_THAT(IDs(m.Stations), ElementsAre(a, b));
  EXPECT_EQ(m.Stations[0].Name, "first");
  EXPECT_GT(lib->Reads(), reads);
}

TEST(StationList, DetailsCompleteOnlyStationsWithoutAStream) {
  std::string slim = ID("st", 1), full = ID("st", 2);
  catalog::Station s1 = St(slim, "Slim", "");
  s1.LogoURL = "https://own.example/logo.png";
  catalog::Station s2 = St(full, "Full", "http://own.example/stream");
  s2.Homepage = "https://own.example";
  auto details = std::make_shared<FakeDetails>();
  catalog::Detail d{.StreamURL = "http://detail.example/s",
                    .Streams = {{.Title = "alt", .URL = "http://detail.example/alt"}},
                    .LogoURL = "https://detail.example/logo.png",
                    .Homepage = "https://detail.example",
                    .SourceURL = "https://detail.example/src"};
  details->details[slim] = d;
  details->details[full] = d;
  auto app = App::New({s1, s2}, std::make_shared<FullPlayer>());
  app->SetDetails(details);

  std::optional<catalog::Station> got = app->FullStation(slim);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DetailOf(), d);  // all five, the station's own logo replaced
  got = app->FullStation(full);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->StreamURL, "http://own.example/stream");
  EXPECT_EQ(got->Homepage, "https://own.example");
  EXPECT_EQ(got->LogoURL, "");
  EXPECT_FALSE(app->FullStation(ID("st", 3)));
  EXPECT_EQ(app->StationDetail(slim), d);
}

TEST(Library, StoredVolumeIsAppliedOnlyWhenValid) {
  struct Case {
    const char* stored;
    double want;
  } cases[] = {{"0.5", 0.5},  {"1", 1.0},   {"0", 0.0},    {"1.5", 0.2}, {"-0.1", 0.2},
               {"loud", 0.2}, {"nan", 0.2}, {"0.5x", 0.2}, {"", 0.2}};
  for (const Case& c : cases) {
    auto player = std::make_shared<FullPlayer>();
    player->Edit([](playback::Snapshot& s) { s.Volume = 0.2; });
    auto app = App::New({}, player);
    app->ToggleMute();
    auto lib = std::make_shared<FakeLibrary>();
    lib->settings["playbackVolume"] = c.stored;
    player->TakeCalls();
    app->SetLibrary(lib);
    Model m = app->Model();
    EXPECT_EQ(m.Volume, c.want) << c.stored;
    if (c.want != 0.2) {
      EXPECT_FALSE(m.Muted) << c.stored;
      EXPECT_EQ(lib->settings["playbackVolume"], c.stored);
      EXPECT_THAT(player->Calls(), ElementsAre("SetVolume " + fmt::format("{}", c.want)));
    } else {
      EXPECT_TRUE(m.Muted) << c.stored;
      EXPECT_THAT(player->Calls(), IsEmpty()) << c.stored;
    }
  }
}

TEST(Favorites, MoveWithoutPortUsesTheStoredPositionOfTheShownFavorite) {
  std::string hidden = ID("st", 1), b = ID("st", 2), c = ID("st", 3);
  auto lib = std::make_shared<FakeLibrary>();
  lib->favorites = {hidden, b, c};  // `hidden` is not in the station list
  auto app = App::New({St(b), St(c)}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  ASSERT_THAT(app->Model().Favorites.ToVector(), ElementsAre(b, c));

  app->MoveFavorite(c, 0);  // before b, which is stored at 1
  EXPECT_THAT(lib->moves, ElementsAre(c + " 1"));
  EXPECT_THAT(app->Model().Favorites.ToVector(), ElementsAre(c, b));

  app->MoveFavorite(b, 7);  // outside the shown list: passed on as it is
  EXPECT_EQ(lib->moves.back(), b + " 7");
}

TEST(Favorites, ToggleOfAnUnknownStationDoesNothing) {
  auto lib = std::make_shared<FakeLibrary>();
  auto app = App::New({St(ID("st", 1))}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  app->ToggleFavorite(ID("st", 2));
  EXPECT_THAT(lib->favorites, IsEmpty());
  app->ToggleFavorite(ID("st", 1));
  EXPECT_THAT(lib->favorites, ElementsAre(ID("st", 1)));
  EXPECT_THAT(app->Model().Favorites.ToVector(), ElementsAre(ID("st", 1)));
}

TEST(Favorites, FailuresBecomeOneEventEachAndStillRefreshTheModel) {
  testfakes::EventRecorder events;
  std::string a = ID("st", 1);
  auto lib = std::make_shared<FakeLibrary>();
  auto app = App::New({St(a)}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  (void)app->Model();
  lib->failWrites = true;
  int reads = lib->Reads();

  app->ToggleFavorite(a);
  app->RecordSearch("jazz");
  (void)app->Model();
  EXPECT_GT(lib->Reads(), reads);
  EXPECT_THAT(events.Errors(), ElementsAre("library: internal: library: disk full",
                                           "library: internal: library: disk full"));
}

// A recorder and a favorites port take over from the library while attached.
class RecordingFavorites final : public Favorites {
 public:
  std::vector<std::string> List(const FavoritesView& view) override {
    std::vector<std::string> out;
    for (const std::string& id : stored) {
      if (view.Has(id)) out.push_back(id);
    }
    return out;
  }
  base::Result<void> Move(std::string_view id, int index, const FavoritesView&) override {
    calls.push_back("Move " + std::string(id) + " " + std::to_string(index));
    return base::Ok();
  }
  base::Result<void> Toggle(std::string_view id, const FavoritesView& view) override {
    calls.push_back("Toggle " + std::string(id) + (view.Has(std::string(id)) ? " known" : ""));
    stored.emplace_back(id);
    return base::Ok();
  }
  std::vector<std::string> stored, calls;
};

TEST(Favorites, PortAndRecorderTakeOverWhileAttached) {
  std::string a = ID("st", 1);
  auto lib = std::make_shared<FakeLibrary>();
  auto fav = std::make_shared<RecordingFavorites>();
  std::vector<std::string> recorded;
  auto app = App::New({St(a)}, std::make_shared<FullPlayer>());
  app->SetLibrary(lib);
  app->SetFavorites(fav);
  app->SetHistoryRecorder([&recorded](std::string_view q) {
    recorded.emplace_back(q);
    return base::Ok();
  });

  app->ToggleFavorite(a);
  app->MoveFavorite(a, 0);
  app->RecordSearch("rock");
  EXPECT_THAT(fav->calls, ElementsAre("Toggle " + a + " known", "Move " + a + " 0"));
  EXPECT_THAT(recorded, ElementsAre("rock"));
  EXPECT_THAT(lib->favorites, IsEmpty());
  EXPECT_THAT(lib->history, IsEmpty());
  EXPECT_THAT(app->Model().Favorites.ToVector(), ElementsAre(a));

  app->SetFavorites(nullptr);
  app->SetHistoryRecorder(nullptr);
  app->ToggleFavorite(a);
  app->RecordSearch("pop");
  EXPECT_THAT(lib->favorites, ElementsAre(a));
  EXPECT_THAT(lib->history, ElementsAre("pop"));
}

// A favorites port that, like the library plugin may, holds its own lock
// through each call and asks the view with it held; List says when a caller
// begins to wait for that lock.
class LockingFavorites final : public Favorites {
 public:
  std::vector<std::string> List(const FavoritesView&) override {
    {
      std::scoped_lock w(waitMu_);
      ++listers_;
      cv_.notify_all();
    }
    std::scoped_lock lock(mu_);
    return {};
  }
  base::Result<void> Move(std::string_view, int, const FavoritesView&) override {
    return base::Ok();
  }
  base::Result<void> Toggle(std::string_view, const FavoritesView& view) override {
    std::scoped_lock lock(mu_);
    {
      std::unique_lock w(waitMu_);
      toggling_ = true;
      cv_.notify_all();
      cv_.wait(w, [&] { return listers_ > 0; });  // a Model waits for this lock now
    }
    known = view.Has(other);
    return base::Ok();
  }
  bool WaitToggling() {
    std::unique_lock w(waitMu_);
    return cv_.wait_for(w, std::chrono::seconds(10), [&] { return toggling_; });
  }
  std::string other;  // asked about while toggling
  bool known = false;

 private:
  std::mutex mu_;  // the port's own lock
  std::mutex waitMu_;
  std::condition_variable cv_;
  bool toggling_ = false;
  int listers_ = 0;
};

// The view a favorite command hands to the port is asked while the port
// holds its lock, and a Model holding the App's mutex may be waiting for
// that lock in List: the view must not need the App's mutex. It still knows
// catalog stations that are not in the station list yet.
TEST(Favorites, TheCommandsViewNeverWaitsForTheApp) {
  std::string a = ID("st", 1), b = ID("st", 2);
  auto fav = std::make_shared<LockingFavorites>();
  fav->other = b;
  auto app = App::New({}, std::make_shared<FullPlayer>());
  app->SetRepository(std::make_shared<testfakes::FakeReader>(std::vector{St(a), St(b)}), {}, {});
  app->SetFavorites(fav);
  std::promise<void> toggled;
  std::thread toggler([&] {
    app->ToggleFavorite(a);
    toggled.set_value();
  });
  ASSERT_TRUE(fav->WaitToggling());
  std::thread frame([&] { (void)app->Model(); });
  std::future<void> done = toggled.get_future();
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the favorites port and the Model wait on each other";
    std::fflush(nullptr);
    std::quick_exit(1);
  }
  toggler.join();
  frame.join();
  EXPECT_TRUE(fav->known);
}

// ---- a long library's start ----

// A long library at start: the catalog, the custom stations of the first
// stored favourites, and a load of the rest under way over `lib`.
struct loadingStart {
  std::shared_ptr<FakeLibrary> lib = std::make_shared<FakeLibrary>();
  std::unique_ptr<App> app;
  std::atomic<int> hurried{0};

  loadingStart(std::vector<catalog::Station> catalog, std::vector<std::string> favorites,
               size_t page, std::vector<catalog::Station> firstPage,
               std::function<std::optional<catalog::Station>(const std::string&)> one = nullptr) {
    lib->favorites = std::move(favorites);
    app = App::New(std::move(catalog), std::make_shared<FullPlayer>());
    app->SetLibrary(lib);
    app->BeginStationLoad(
        [l = lib, page] {
          std::vector<std::string> f = l->Favorites();
          f.resize(std::min(page, f.size()));
          return f;
        },
        [this] { ++hurried; }, std::move(one));
    app->AddStations(firstPage.size(), [&firstPage](size_t i) { return firstPage[i]; });
  }
  void end(const std::vector<catalog::Station>& all,
           const std::function<void(const Model&)>& ready = nullptr) {
    app->EndStationLoad(
        all.size(), [&all](size_t i) { return all[i]; }, ready);
  }
};

// Until the rest is read the favourites are the first part of what they
// are then: in order, without the unknown, the taken-down and the repeats,
// and without a catalog favourite stored after the first page.
TEST(StationLoad, TheFirstPageIsTheFirstPartOfTheWholeList) {
  const std::string st1 = ID("st", 1), st2 = ID("st", 2), down = ID("st", 3), gone = ID("st", 4);
  std::vector<std::string> cs;
  std::vector<catalog::Station> customs;
  for (int i = 1; i <= 6; ++i) {
    cs.push_back(ID("cs", i));
    customs.push_back(St(cs.back(), "custom " + std::to_string(i)));
  }
  // Stored: cs1 st1 cs2 gone down cs3 | st1 cs4 cs5 st2 cs6 (a page of 6).
  loadingStart s({St(st1), St(st2), St(down)},
                 {cs[0], st1, cs[1], gone, down, cs[2], st1, cs[3], cs[4], st2, cs[5]}, 6,
                 {customs[0], customs[1], customs[2]});
  s.app->SetTakedown({{down, true}});
  const std::vector<std::string> first = s.app->Model().Favorites.ToVector();
  EXPECT_THAT(first, ElementsAre(cs[0], st1, cs[1], cs[2]));

  s.end(customs);
  const std::vector<std::string> whole = s.app->Model().Favorites.ToVector();
  EXPECT_THAT(whole, ElementsAre(cs[0], st1, cs[1], cs[2], cs[3], cs[4], st2, cs[5]));
  ASSERT_GE(whole.size(), first.size());
  EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
  // Each custom station once, the first page's where they went first.
  EXPECT_THAT(IDs(s.app->Model().Stations),
              ElementsAre(st1, st2, down, cs[0], cs[1], cs[2], cs[3], cs[4], cs[5]));
  EXPECT_EQ(s.hurried.load(), 0);
}

// What the user changes while the rest is read stays: a favourite added, a
// custom station edited or added; the load adds only what the list lacks.
TEST(StationLoad, WhatChangesMeanwhileIsKept) {
  const std::string st1 = ID("st", 1), a = ID("cs", 1), b = ID("cs", 2), c = ID("cs", 3),
                    added = ID("cs", 9);
  std::vector<catalog::Station> read = {St(a, "a"), St(b, "b as read"), St(c, "c")};
  loadingStart s({St(st1)}, {a, b, c}, 1, {read[0]});
  ASSERT_THAT(s.app->Model().Favorites.ToVector(), ElementsAre(a));

  s.app->AddStation(St(b, "b edited"));
  s.app->AddStation(St(added, "new"));
  s.app->ToggleFavorite(added);
  s.app->ToggleFavorite(st1);
  EXPECT_THAT(s.lib->favorites, ElementsAre(a, b, c, added, st1));

  s.end(read);
  EXPECT_THAT(s.app->Model().Favorites.ToVector(), ElementsAre(a, b, c, added, st1));
  struct Case {
    std::string id, name;
  } cases[] = {{a, "a"}, {b, "b edited"}, {c, "c"}, {added, "new"}};
  for (const Case& k : cases) {
    std::optional<catalog::Station> st = s.app->FullStation(k.id);
    ASSERT_TRUE(st) << k.id;
    EXPECT_EQ(st->Name, k.name) << k.id;
  }
  EXPECT_EQ(s.app->Model().Stations.size(), 5u);
}

// The favourites the rest joins with are made by the thread that ends the
// load, over the list they join, and handed to its `ready` as they will
// show: the first Model after the join reads nothing from the library, as
// long as the library is, and shows what a rebuild shows. A change while
// they are made (another thread toggling a favourite, putting a station
// in) has them made again.
TEST(StationLoad, TheJoinedFavouritesAreMadeBeforeTheyShow) {
  const std::string st1 = ID("st", 1), put = ID("cs", 99999);
  enum change { none, toggled, stationPut };
  struct Case {
    const char* name;
    int stations;
    change meanwhile;
  } cases[] = {{"short", 5, none},
               {"long", 3000, none},
               {"a favourite toggled", 300, toggled},
               {"a station put in", 300, stationPut}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> favorites;
    std::vector<catalog::Station> all;
    for (int i = 1; i <= c.stations; ++i) {
      favorites.push_back(ID("cs", i));
      all.push_back(St(favorites.back(), "custom " + std::to_string(i)));
    }
    loadingStart s({St(st1)}, favorites, 2, {all[0], all[1]});
    ASSERT_EQ(s.app->Model().Favorites.size(), 2u);

    int readies = 0;
    size_t readyFavorites = 0, readyStations = 0;
    s.end(all, [&](const Model& m) {
      readyFavorites = m.Favorites.size();
      readyStations = m.Stations.size();
      if (readies++ > 0 || c.meanwhile == none) return;
      std::async(std::launch::async, [&] {
        if (c.meanwhile == stationPut) s.app->AddStation(St(put, "put"));
        s.app->ToggleFavorite(c.meanwhile == stationPut ? put : st1);
      }).wait();
    });
    EXPECT_EQ(readies, c.meanwhile == none ? 1 : 2);
    const int reads = s.lib->favoriteReads;
    Model joined = s.app->Model();
    EXPECT_EQ(s.lib->favoriteReads, reads) << "the first frame after the join made the favourites";
    const size_t want = static_cast<size_t>(c.stations) + (c.meanwhile == none ? 0 : 1);
    EXPECT_EQ(joined.Favorites.size(), want);
    EXPECT_EQ(readyFavorites, joined.Favorites.size());
    EXPECT_EQ(readyStations, joined.Stations.size());
    if (c.meanwhile != none) {
      EXPECT_EQ(joined.Favorites.ToVector().back(), c.meanwhile == toggled ? st1 : put);
    }
    s.app->LibraryChanged();
    Model rebuilt = s.app->Model();
    EXPECT_GT(s.lib->favoriteReads, reads);
    EXPECT_EQ(joined.Favorites.ToVector(), rebuilt.Favorites.ToVector());
    EXPECT_EQ(IDs(joined.Stations), IDs(rebuilt.Stations));
    for (size_t i = 0; i < joined.Favorites.size(); ++i) {
      ASSERT_NE(joined.FavoriteStation(i), nullptr) << i;
      EXPECT_EQ(joined.FavoriteStation(i)->ID, joined.Favorites[i]) << i;
      EXPECT_TRUE(joined.IsFavorite(joined.Favorites[i])) << i;
    }
  }
}

// A command on a custom station not read yet, and a move of a favourite,
// wait for the end of the load (hurrying it) instead of missing the station
// or moving by a place in a list still growing.
TEST(StationLoad, CommandsOnStationsNotReadYetWaitForThem) {
  const std::string a = ID("cs", 1), b = ID("cs", 2), c = ID("cs", 3);
  std::vector<catalog::Station> read = {St(a, "a"), St(b, "b"), St(c, "c")};
  loadingStart s({St(ID("st", 1))}, {a, b, c}, 1, {read[0]});
  ASSERT_TRUE(s.app->FullStation(a));  // read already: no wait
  EXPECT_EQ(s.hurried.load(), 0);

  auto found = std::async(std::launch::async, [&] { return s.app->FullStation(c); });
  auto moved = std::async(std::launch::async, [&] { s.app->MoveFavorite(c, 0); });
  for (int i = 0; i < 1000 && s.hurried.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.hurried.load(), 2);
  EXPECT_EQ(found.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  s.end(read);
  ASSERT_EQ(found.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::optional<catalog::Station> st = found.get();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "c");
  ASSERT_EQ(moved.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(s.lib->favorites, ElementsAre(c, a, b));
}

// Given a reader of one station, a lookup of a custom station not read yet
// (the last station of a long library, restored before the first frame)
// reads that one alone and puts it in the list: it neither waits for the
// rest nor hurries it, and the rest's end adds it no second time. Should
// the lookup wait, the load is ended after a bounded wait so the test fails
// instead of hanging.
TEST(StationLoad, ALookupReadsItsOneStationWithoutWaitingForTheRest) {
  const std::string a = ID("cs", 1), b = ID("cs", 2), c = ID("cs", 3);
  std::vector<catalog::Station> read = {St(a, "a"), St(b, "b"), St(c, "c")};
  std::vector<std::string> readAlone;
  loadingStart s({St(ID("st", 1))}, {a, b, c}, 1, {read[0]},
                 [&](const std::string& id) -> std::optional<catalog::Station> {
                   readAlone.push_back(id);
                   for (const catalog::Station& st : read) {
                     if (st.ID == id) return st;
                   }
                   return std::nullopt;
                 });
  auto found = std::async(std::launch::async, [&] { return s.app->FullStation(c); });
  const bool answered = found.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) s.end(read);
  std::optional<catalog::Station> st = found.get();
  ASSERT_TRUE(answered) << "the lookup waited for the whole list";
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "c");
  EXPECT_THAT(readAlone, ElementsAre(c));
  EXPECT_EQ(s.hurried.load(), 0);
  EXPECT_THAT(IDs(s.app->Model().Stations), ElementsAre(ID("st", 1), a, c));
  // An identifier the library does not hold is no station, also without waiting.
  EXPECT_FALSE(s.app->FullStation(ID("cs", 9)));

  s.end(read);
  EXPECT_THAT(IDs(s.app->Model().Stations), ElementsAre(ID("st", 1), a, c, b));
  EXPECT_THAT(s.app->Model().Favorites.ToVector(), ElementsAre(a, b, c));
}

}  // namespace
}  // namespace sonavel::app
