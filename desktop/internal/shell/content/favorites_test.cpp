#include "shell/content/favorites.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/content/enrich.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

using playback::State;
using namespace std::chrono_literals;

using testfakes::CountingStore;

class FavoritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::Opened opened = library::Open(dir_.Path() / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    store_ = std::make_shared<CountingStore>(NewLibraryStore(lib_));
    player_ = std::make_shared<testfakes::FakePlayer>();
    std::vector<catalog::Station> seed;
    // The 1,000-station seed, with a second "st_1" at its end.
    for (int i = 1; i <= 1000; ++i) {
      seed.push_back(testfakes::St(fmt::format("st_{}", i), fmt::format("S{}", i)));
    }
    seed.push_back(testfakes::St("st_1", "Duplicate"));
    app_ = app::App::New(seed, player_);
    app_->SetLibrary(std::make_shared<app::StoreLibrary>(lib_));
    fav_ = std::make_shared<favorites>(favoritesEnv{
        .app = app_.get(),
        .store = store_,
        .writes = &q_,
        .changed = [this] { ++changed_; },
        .favoriteChanged = [this](const std::string& id,
                                  bool added) { events_.push_back(id + (added ? "+" : "-")); }});
  }
  void play(const std::string& id, State st = State::kPlaying, bool local = false) {
    playback::Snapshot s;
    s.StationID = id;
    s.State = st;
    s.Local = local;
    fav_->noteRecent(s);
  }
  app::Model enriched() {
    app::Model m = app_->Model();
    modelEnrich(fav_, nullptr, nullptr, nullptr).enrich(m);
    return m;
  }

  testing::TempDir dir_;
  writeQueue q_;
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<testfakes::FakePlayer> player_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<favorites> fav_;
  int changed_ = 0;
  std::vector<std::string> events_;
};

TEST_F(FavoritesTest, RecentStations) {
  play("st_1");
  q_.Flush();
  std::string stored = lib_->Settings()["recentStations"];
  EXPECT_EQ(stored, R"(["st_1"])");
  play("st_1");  // the same again: nothing written
  play("st_2", State::kIdle);
  play("st_3", State::kFailed);
  play("local1", State::kPlaying, true);
  play("", State::kPlaying);
  q_.Flush();
  EXPECT_EQ(fav_->recentIDs(), std::vector<std::string>{"st_1"});
  for (int i = 2; i <= 7; ++i) play(fmt::format("st_{}", i), State::kBuffering);
  play("st_4", State::kPaused);
  q_.Flush();
  EXPECT_EQ(fav_->recentIDs(), (std::vector<std::string>{"st_4", "st_7", "st_6", "st_5", "st_3"}));
  EXPECT_EQ(lib_->Settings()["recentStations"], R"(["st_4","st_7","st_6","st_5","st_3"])");

  // A fresh process reads the stored list once, cut to five; a recent
  // station absent from the model is not shown but kept.
  ASSERT_TRUE(lib_->SetSetting("recentStations",
                               R"(["st_9999","st_1","st_2","st_3","st_4","st_5","st_6"])"));
  favorites again({.app = app_.get(), .store = store_, .writes = &q_});
  EXPECT_EQ(again.recentIDs().size(), 5u);
  EXPECT_EQ(again.recentFor(app_->Model()),
            (std::vector<std::string>{"st_1", "st_2", "st_3", "st_4"}));

  fav_->resetDeviceHistory();
  q_.Flush();
  EXPECT_TRUE(fav_->recentIDs().empty());
  // This store has no DeleteSetting: the stored list becomes the empty text.
  EXPECT_EQ(lib_->Settings()["recentStations"], "");
  favorites fresh({.app = app_.get(), .store = store_, .writes = &q_});
  EXPECT_TRUE(fresh.recentIDs().empty());
}

TEST_F(FavoritesTest, RenamesAndUndoOnTheStore) {
  testfakes::Faults faults;
  app_->ToggleFavorite("st_1");
  app_->ToggleFavorite("st_2");
  fav_->RenameFavorite("st_1", std::string(101, 'x'));
  q_.Flush();
  EXPECT_EQ(enriched().RenameError, "too_long");
  fav_->RenameFavorite("st_1", "a\x01");
  q_.Flush();
  EXPECT_EQ(enriched().RenameError, "invalid");
  fav_->RenameFavorite("st_1", "Morning");
  q_.Flush();
  app::Model m = enriched();
  EXPECT_EQ(m.RenameError, "");
  EXPECT_EQ(m.FavoriteNames["st_1"].Name, "Morning");
  EXPECT_TRUE(m.FavoriteNames["st_1"].Custom);
  EXPECT_EQ(m.FavoriteNames["st_2"].Name, "S2");

  fav_->RemoveFavorite("st_1");
  fav_->RemoveFavorite("st_2");
  fav_->UndoRemoveFavorite("st_1");  // only the last removal can come back
  q_.Flush();
  EXPECT_FALSE(app_->Model().IsFavorite("st_1"));
  fav_->UndoRemoveFavorite("st_2");
  q_.Flush();
  EXPECT_TRUE(app_->Model().IsFavorite("st_2"));
  EXPECT_EQ(events_, (std::vector<std::string>{"st_1-", "st_2-", "st_2+"}));

  fav_->RemoveFavorite("st_2");
  fav_->ToastClosed("unfav");
  fav_->UndoRemoveFavorite("st_2");
  fav_->RemoveFavorite("st_5");  // not a favourite: nothing reported
  q_.Flush();
  EXPECT_FALSE(app_->Model().IsFavorite("st_2"));
  EXPECT_TRUE(faults.Take().empty());
}

TEST_F(FavoritesTest, DisplayNameCache) {
  app_->ToggleFavorite("st_1");
  app_->ToggleFavorite("st_2");
  app_->ToggleFavorite("st_40404");  // not in the model: no entry
  enriched();
  int after = store_->queries;
  EXPECT_EQ(after, 1) << "one read for all the favourites";
  for (int i = 0; i < 5; ++i) enriched();
  EXPECT_EQ(store_->queries, after) << "a steady frame makes no query";
  app_->AddStation(testfakes::St("st_new", "New"));
  EXPECT_FALSE(enriched().FavoriteNames.contains("st_40404"));
  EXPECT_EQ(store_->queries, after + 1) << "a new station count rebuilds";
  app_->MoveFavorite("st_2", 0);
  enriched();
  EXPECT_EQ(store_->queries, after + 2) << "reordering rebuilds";
  // Two stations with one identifier: the first one's name counts.
  EXPECT_EQ(enriched().FavoriteNames["st_1"].CatalogName, "S1");
}

// The UI thread and the now-playing thread ask for the names at the same
// moment (at start, after a change): one reads them, the other takes its
// list.
TEST_F(FavoritesTest, TwoThreadsAskingAtOnceReadTheNamesOnce) {
  app_->ToggleFavorite("st_1");
  app_->ToggleFavorite("st_2");
  ASSERT_TRUE(lib_->RenameFavorite("st_2", "Mine").has_value());
  std::atomic<int> inside{0};
  store_->onRead = [&] {
    ++inside;
    // A moment for the other thread to come in too, were it let in.
    for (int i = 0; i < 100 && inside < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  const app::Model m = app_->Model();
  app::SharedMap<std::string, app::FavoriteName> theirs;
  std::thread other([&] { theirs = fav_->displayNames(m); });
  app::SharedMap<std::string, app::FavoriteName> mine = fav_->displayNames(m);
  other.join();
  EXPECT_EQ(store_->queries, 1);
  EXPECT_EQ(mine["st_2"], (app::FavoriteName{"Mine", "S2", true}));
  EXPECT_EQ(theirs["st_2"], mine["st_2"]);
  EXPECT_EQ(theirs["st_1"], (app::FavoriteName{"S1", "S1", false}));
}

TEST_F(FavoritesTest, StoreWithoutFavoritesGivesNoNames) {
  class Plain final : public Store {
   public:
    base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
    std::map<std::string, std::string> Settings() override { return {}; }
    std::vector<library::EQPreset> EQPresets() override { return {}; }
  };
  favorites plain({.app = app_.get(), .store = std::make_shared<Plain>(), .writes = &q_});
  app_->ToggleFavorite("st_1");
  EXPECT_TRUE(plain.displayNames(app_->Model()).empty());
  plain.RenameFavorite("st_1", "x");  // does nothing at all
  q_.Flush();
  EXPECT_EQ(plain.renameError(), "");
}

// A played catalog station's row is kept in the App on a task that ends
// with the change notice: favourites that go while it is slowed return
// only after it ended, so the App and the notice's target may go next.
TEST_F(FavoritesTest, GoingEndsTheCatalogRowsTaskFirst) {
  auto reader = std::make_shared<testfakes::HeldCatalog>();
  app_->SetRepository(reader, {}, {});
  play("st_catalog");
  auto order = reader->OrderWhenGoing([&] { fav_.reset(); }, "favorites gone",
                                      [&] {
                                        app_->Quit();
                                        app_.reset();
                                      });
  q_.Flush();
  EXPECT_THAT(order, ::testing::ElementsAre("looked up", "favorites gone"));
}

}  // namespace
}  // namespace sonavel::shell
