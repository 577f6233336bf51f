#include "shell/content/custom_stations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <map>
#include <set>

#include "app/adapters.h"
#include "contracts/flakeid/flakeid.h"
#include "library/store.h"
#include "shell/content/enrich.h"
#include "shell/content/favorites.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"
#include "ui/forms.h"

namespace sonavel::shell {
namespace {

namespace secrets = platform::secrets;

class MemSecrets final : public secrets::Store {
 public:
  base::Result<void> Delete(std::string_view, std::string_view a) override {
    std::scoped_lock lock(mu);
    return items.erase(std::string(a)) ? base::Result<void>()
                                       : base::Result<void>(secrets::ErrNotFound);
  }
  base::Result<base::Secret> Get(std::string_view, std::string_view a) override {
    std::scoped_lock lock(mu);
    auto it = items.find(std::string(a));
    if (it == items.end()) return secrets::ErrNotFound;
    return base::Secret(std::string_view(it->second));
  }
  base::Result<void> Set(std::string_view, std::string_view a, const base::Secret& s) override {
    std::scoped_lock lock(mu);
    if (refuse) return secrets::Unavailable(base::Error::New("prompt dismissed"));
    items[std::string(a)] = std::string(s.Reveal());
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::string> items;
  bool refuse = false;
};

std::string kindOf(const base::Error& e) { return ui::formErrorKind(e); }

class CustomStationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::Opened opened = library::Open(dir_.Path() / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    store_ = NewLibraryStore(lib_);
    player_ = std::make_shared<testfakes::FakePlayer>();
    app_ = app::App::New({testfakes::St("st_1", "One")}, player_);
    app_->SetLibrary(std::make_shared<app::StoreLibrary>(lib_));
    logins_ = std::make_shared<stationLogins>(&secrets_);
    fav_ = std::make_shared<favorites>(
        favoritesEnv{.app = app_.get(), .store = store_, .writes = &q_});
    cs_ = std::make_unique<customStations>(
        customStationsEnv{.app = app_.get(),
                          .store = store_,
                          .writes = &q_,
                          .changed =
                              [this] {
                                fav_->namesChanged();
                                ++changed_;
                              },
                          .loaded = [this] { ++loaded_; },
                          .favoriteChanged =
                              [this](const std::string& id, bool added) {
                                favEvents_.push_back(id + (added ? "+" : "-"));
                              },
                          .clock = &clock_},
        logins_);
  }
  std::string onlyID() {
    auto all = lib_->CustomStations();
    return all.empty() ? "" : all.back().ID;
  }

  testing::TempDir dir_;
  base::FakeClock clock_;
  writeQueue q_;
  MemSecrets secrets_;
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<testfakes::FakePlayer> player_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<stationLogins> logins_;
  std::shared_ptr<favorites> fav_;
  std::unique_ptr<customStations> cs_;
  int changed_ = 0;
  int loaded_ = 0;
  std::vector<std::string> favEvents_;
};

TEST_F(CustomStationsTest, AddKeepsTheLoginOutOfTheLibrary) {
  testfakes::Faults faults;
  base::Error err = cs_->AddStation(" http://dj:secret@127.0.0.1:8000/auth.mp3 ", "", "", false);
  ASSERT_FALSE(err) << err.Text();
  std::string id = onlyID();
  ASSERT_TRUE(contracts::flakeid::Valid("cs", id));
  auto rec = lib_->CustomStations().back();
  EXPECT_EQ(rec.InputURL, "http://127.0.0.1:8000/auth.mp3");
  EXPECT_EQ(rec.Name, "127.0.0.1");
  EXPECT_NE(rec.VerifiedAt, library::Time{}) << "saved after a passed check";
  EXPECT_THAT(secrets_.items[id], ::testing::HasSubstr("\"origin\":\"http://127.0.0.1:8000\""));
  EXPECT_EQ(favEvents_, std::vector<std::string>{id + "+"});
  EXPECT_TRUE(app_->Model().IsFavorite(id));
  EXPECT_EQ(changed_, 1);

  modelEnrich enrich(fav_, logins_, nullptr, nullptr);
  app::Model m = app_->Model();
  enrich.enrich(m);
  ASSERT_TRUE(m.Custom.contains(id));
  EXPECT_TRUE(m.Custom[id].HasLogin);
  EXPECT_EQ(m.Custom[id].InputURL, "http://127.0.0.1:8000/auth.mp3");
  EXPECT_TRUE(faults.Take().empty());
}

TEST_F(CustomStationsTest, FormRules) {
  ASSERT_FALSE(cs_->AddStation("http://radio.example/live", "Live", "", true));
  ASSERT_FALSE(cs_->AddStation("http://радио.рф/live", "", "", true));
  std::string base = "http://radio.example/";
  struct Case {
    std::string name, url, title, desc, kind;
  } cases[] = {
      {"2048 bytes", base + std::string(2048 - base.size(), 'a'), "", "", ""},
      {"2049 bytes", base + std::string(2049 - base.size(), 'b'), "", "", "too_long"},
      {"2000 characters", base + "d1", "", std::string(2000, 'x'), ""},
      {"2001 characters", base + "d2", "", std::string(2001, 'x'), "too_long"},
      {"2000 Cyrillic characters", base + "d3", "",
       [] {
         std::string s;
         for (int i = 0; i < 2000; ++i) s += "ж";
         return s;
       }(),
       ""},
      {"201-character name", base + "n1", std::string(201, 'n'), "", "too_long"},
      {"200-character name", base + "n2", std::string(200, 'n'), "", ""},
      {"tab in the name", base + "n3", "a\tb", "", "invalid"},
      {"not http", "ftp://radio.example/x", "", "", "invalid"},
      {"space", "http://radio.example/a b", "", "", "invalid"},
      {"host in capitals is a duplicate", "http://RADIO.EXAMPLE/live", "", "", "duplicate"},
      {"Cyrillic host in capitals is a duplicate", "http://РАДИО.РФ/live", "", "", "duplicate"},
      {"Cyrillic host in mixed case is a duplicate", "http://Радио.Рф/live", "", "", "duplicate"},
      {"another Cyrillic host is not", "http://радио2.рф/live", "", "", ""},
      {"another port is not", "http://radio.example:8080/live", "", "", ""},
      {"another path is not", "http://radio.example/live2", "", "", ""},
      {"a secret in the query", "http://radio.example/s?token=abc", "", "", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindOf(cs_->AddStation(c.url, c.title, c.desc, true)), c.kind);
  }
  // Saved without the check: VerifiedAt stays zero.
  for (const auto& st : lib_->CustomStations()) EXPECT_EQ(st.VerifiedAt, library::Time{}) << st.ID;
}

TEST_F(CustomStationsTest, EditsAndLogins) {
  ASSERT_FALSE(cs_->AddStation("http://dj:pw@radio.example:8000/a", "R", "", true));
  std::string id = onlyID();
  ASSERT_TRUE(logins_->flag(id));
  // The same address again is no duplicate of itself; the path alone keeps the login.
  EXPECT_FALSE(cs_->EditStation(id, "http://radio.example:8000/a", "R2", ""));
  EXPECT_FALSE(cs_->EditStation(id, "http://radio.example:8000/b", "R2", ""));
  EXPECT_TRUE(secrets_.items.contains(id));
  EXPECT_TRUE(logins_->flag(id));
  // Another port drops it.
  EXPECT_FALSE(cs_->EditStation(id, "http://radio.example:8001/b", "R2", ""));
  EXPECT_FALSE(secrets_.items.contains(id));
  EXPECT_FALSE(logins_->flag(id));
  // A new login in the address; then RemoveLogin drops it though the host stays.
  EXPECT_FALSE(cs_->EditStation(id, "http://a:b@radio.example:8001/b", "R2", ""));
  EXPECT_TRUE(logins_->flag(id));
  EXPECT_FALSE(
      cs_->EditStationWith(id, "http://radio.example:8001/b", "R2", "", {.RemoveLogin = true}));
  EXPECT_FALSE(logins_->flag(id));
  // Unknown and malformed identifiers.
  EXPECT_EQ(kindOf(cs_->EditStation("st_1", "http://x/", "", "")), "other");
  EXPECT_EQ(kindOf(cs_->EditStation(contracts::flakeid::Format("cs", 99999), "http://x/", "", "")),
            "other");
}

TEST_F(CustomStationsTest, DismissedPromptAndClosedQueue) {
  testfakes::Faults faults;
  secrets_.refuse = true;
  ASSERT_FALSE(cs_->AddStation("http://:pw@radio.example/x", "", "", true));
  std::string id = onlyID();
  EXPECT_FALSE(id.empty()) << "the station is stored";
  EXPECT_FALSE(logins_->flag(id));
  EXPECT_THAT(faults.Take(), ::testing::ElementsAre("station.secret:internal"));

  q_.Close();
  size_t before = lib_->CustomStations().size();
  base::Error err = cs_->AddStation("http://radio.example/after", "", "", true);
  EXPECT_TRUE(base::Is(err, ErrWriteQueueClosed)) << err.Text();
  EXPECT_EQ(lib_->CustomStations().size(), before);
}

TEST_F(CustomStationsTest, LoadRebuildsLoginFlags) {
  ASSERT_FALSE(cs_->AddStation("http://u:p@radio.example/a", "A", "", true));
  std::string a = onlyID();
  ASSERT_FALSE(cs_->AddStation("http://u:p@radio.example/b", "B", "", true));
  std::string b = onlyID();
  // b's record belongs to another origin now: the load deletes it.
  secrets_.items[b] = R"({"origin":"http://elsewhere.example","user":"u","pass":"p"})";
  auto fresh = std::make_shared<stationLogins>(&secrets_);
  customStations again({.app = app_.get(), .store = store_, .writes = &q_}, fresh);
  again.LoadCustomStations(lib_->CustomStations());
  q_.Flush();
  EXPECT_TRUE(fresh->flag(a));
  EXPECT_FALSE(fresh->flag(b));
  EXPECT_FALSE(secrets_.items.contains(b));
  // A flag of a station no longer in the model is forgotten on the next frame.
  fresh->setLogin("cs_gone1", true);
  modelEnrich enrich(nullptr, fresh, nullptr, nullptr);
  app::Model m = app_->Model();
  enrich.enrich(m);
  EXPECT_FALSE(fresh->flag("cs_gone1"));
}

// Loading (at start-up) changes no name: its job refreshes and wakes, and
// the favourites and their display names built meanwhile stay valid.
TEST_F(CustomStationsTest, LoadKeepsTheNamesBuilt) {
  ASSERT_FALSE(cs_->AddStation("http://u:p@radio.example/a", "A", "", true));
  q_.Flush();
  changed_ = 0;
  cs_->LoadCustomStations(lib_->CustomStations());
  q_.Flush();
  EXPECT_EQ(loaded_, 1);
  EXPECT_EQ(changed_, 0) << "the names-changed hook of an add or edit ran";
  const std::string id = onlyID();
  EXPECT_TRUE(logins_->flag(id));
  // A model taken now is the one the next frame reuses.
  app::Model m1 = app_->Model();
  ASSERT_TRUE(m1.IsFavorite(id));
  cs_->LoadCustomStations(lib_->CustomStations());
  app::Model m2 = app_->Model();
  q_.Flush();
  app::Model m3 = app_->Model();
  EXPECT_TRUE(m3.Favorites.SameAs(m2.Favorites)) << "the loading job rebuilt the favourites";
}

// The end of a long library's start load: its stations join the App and
// their login flags are rebuilt; after a load of another library (a
// partition switch) the start's stations are stale and only end the load.
TEST_F(CustomStationsTest, AStartsLoadEndsWithItsStationsUnlessAnotherLoadCame) {
  std::vector<library::CustomStation> read;
  for (const char* n : {"A", "B"}) {
    ASSERT_FALSE(cs_->AddStation(std::string("http://u:p@radio.example/") + n, n, "", true));
    read.push_back(lib_->CustomStations().back());
  }
  q_.Flush();
  struct Case {
    bool anotherLoad;
    size_t stations;  // in the App afterwards, "st_1" included
  } cases[] = {{false, 3}, {true, 1}};
  for (const Case& c : cases) {
    auto app = app::App::New({testfakes::St("st_1", "One")}, player_);
    auto fresh = std::make_shared<stationLogins>(&secrets_);
    int loaded = 0;
    customStations bridge(
        {.app = app.get(), .store = store_, .writes = &q_, .loaded = [&loaded] { ++loaded; }},
        fresh);
    app->BeginStationLoad([] { return std::vector<std::string>(); });
    bridge.LoadCustomStations({});
    const uint64_t gen = bridge.loadGeneration();
    if (c.anotherLoad) bridge.LoadCustomStations({});
    bridge.EndStartLoad(read, gen);
    q_.Flush();
    EXPECT_EQ(app->Model().Stations.size(), c.stations) << c.anotherLoad;
    EXPECT_EQ(fresh->flag(read[1].ID), !c.anotherLoad) << c.anotherLoad;
    EXPECT_GE(loaded, 1) << c.anotherLoad;
    // The load has ended: a station the library lacks is not waited for.
    auto none = std::async(std::launch::async, [&] { return app->FullStation("cs_none1"); });
    ASSERT_EQ(none.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.anotherLoad;
    EXPECT_FALSE(none.get()) << c.anotherLoad;
  }
}

// A long library's start: the display names and the custom data of its
// whole list are made by the thread that ends the load, before the list
// shows. However long the list, the first model after the join reads no
// name from the store and makes nothing of the login flags (another thread
// holds them meanwhile), and the load's login job (no login stored) moves
// no flag as shown, so it leaves them made.
TEST_F(CustomStationsTest, AStartsWholeListIsMadeBeforeItShows) {
  using namespace std::chrono_literals;
  for (int n : {3, 400}) {
    SCOPED_TRACE(n);
    library::Opened opened = library::Open(dir_.Path() / ("long" + std::to_string(n) + ".db"));
    ASSERT_FALSE(opened.err) << opened.err.Text();
    std::shared_ptr<library::Store> lib(std::move(opened.store));
    for (int i = 0; i < n; ++i) {
      const std::string name = "S" + std::to_string(i);
      auto cs = lib->SaveCustomStation(
          {.Name = name, .InputURL = "http://radio.example/" + std::to_string(i)});
      ASSERT_TRUE(cs.has_value()) << cs.error().Text();
      ASSERT_TRUE(lib->AddFavorite(cs->ID, {.Name = name}).has_value());
    }
    const std::vector<library::CustomStation> all = lib->CustomStations();
    auto store = std::make_shared<testfakes::CountingStore>(NewLibraryStore(lib));
    // A name the user gave, far behind the first page.
    ASSERT_TRUE(store->RenameFavorite(all.back().ID, "Mine").has_value());
    auto app = app::App::New({testfakes::St("st_1", "One")}, player_);
    app->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
    auto logins = std::make_shared<stationLogins>(&secrets_);
    auto names =
        std::make_shared<favorites>(favoritesEnv{.app = app.get(), .store = store, .writes = &q_});
    modelEnrich enrich(names, logins, nullptr, nullptr);
    customStations bridge({.app = app.get(),
                           .store = store,
                           .writes = &q_,
                           .prepare = [&enrich](const app::Model& m) { enrich.prepare(m); }},
                          logins);
    app->BeginStationLoad([lib] { return lib->FavoritesHead(2); });
    bridge.LoadCustomStations(lib->CustomStationsOf(lib->FavoritesHead(2)));
    const uint64_t gen = bridge.loadGeneration();
    q_.Flush();
    app::Model first = app->Model();
    enrich.enrich(first);
    ASSERT_EQ(first.Favorites.size(), 2u);

    std::async(std::launch::async, [&] { bridge.EndStartLoad(all, gen); }).wait();
    q_.Flush();
    const int queries = store->queries;
    std::promise<void> held, release;
    auto holder = std::async(std::launch::async, [&] {
      logins->withFlags([&](std::unordered_map<std::string, bool>&) {
        held.set_value();
        release.get_future().wait();
        return 0;
      });
    });
    held.get_future().wait();
    auto shown = std::async(std::launch::async, [&] {
      app::Model m = app->Model();
      enrich.enrich(m);
      return m;
    });
    const bool made = shown.wait_for(10s) == std::future_status::ready;
    release.set_value();
    holder.wait();
    EXPECT_TRUE(made) << "the first model after the join waited to make the custom data";
    app::Model m = shown.get();
    EXPECT_EQ(store->queries, queries) << "the first model after the join read the names";

    ASSERT_EQ(m.Favorites.size(), static_cast<size_t>(n));
    EXPECT_EQ(m.FavoriteNames.size(), static_cast<size_t>(n));
    EXPECT_EQ(m.FavoriteNames[all.back().ID].Name, "Mine");
    EXPECT_EQ(m.FavoriteNames[all.front().ID].Name, "S0");
    ASSERT_EQ(m.Custom.size(), static_cast<size_t>(n));
    for (const library::CustomStation& r : all) {
      EXPECT_EQ(m.Custom[r.ID].InputURL, r.InputURL) << r.ID;
      EXPECT_FALSE(m.Custom[r.ID].HasLogin) << r.ID;
    }
  }
}

}  // namespace
}  // namespace sonavel::shell
