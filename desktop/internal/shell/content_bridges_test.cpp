#include "shell/content_bridges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/adapters.h"
#include "base/files/files.h"
#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

using playback::State;

// The bridges hooked into a real Shell over a real library store: one
// refresh records the recent station, the last played list and its file,
// and the station change of the equalizer; the model carries the names.
TEST(ContentBridges, OneRefreshFeedsEveryBridge) {
  testfakes::Faults faults;
  testing::TempDir dir;
  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> lib(std::move(opened.store));
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({testfakes::St("st_1", "One"), testfakes::St("st_2", "Two")}, player);
  app->SetLibrary(std::make_shared<app::StoreLibrary>(lib));
  base::FakeClock clock;
  auto shell = New(*app, {WithClock(clock)});
  testfakes::TestUI ui;
  shell->AttachUI(ui.Make());
  shell->Store = NewLibraryStore(lib);
  shell->Settings = std::make_shared<SettingsController>(shell->Store, nullptr, SettingsHooks{});
  shell->Settings->Load();

  auto cb = std::make_shared<contentBridges>(
      *shell, *app, contentBridgesConfig{.stateDir = dir / "state", .clock = &clock});
  ASSERT_NE(cb->eq, nullptr);
  EXPECT_EQ(cb->contSync != nullptr, true) << "the library store offers the continue list";
  RefreshObservers o;
  cb->fillObservers(o);
  shell->SetRefreshObservers(o);
  shell->SetEnrich([cb](app::Model& m) { cb->enrich->enrich(m); });
  shell->SetEqualizer(cb->eqRefresh);

  app->ToggleFavorite("st_1");
  cb->favs->RenameFavorite("st_1", "Morning");
  shell->facade().Select("st_2");
  shell->update();
  shell->writes().Flush();

  EXPECT_EQ(cb->favs->recentIDs(), std::vector<std::string>{"st_2"});
  EXPECT_EQ(lib->Settings()["recentStations"], R"(["st_2"])");
  ASSERT_EQ(cb->played->list().size(), 1u);
  EXPECT_EQ(cb->played->list()[0].Key, "st_2");
  EXPECT_TRUE(std::filesystem::exists(dir / "state" / kLastPlayedFile));
  auto items = cb->lastItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].ID, "st_2");
  app::Model m = shell->Model();
  EXPECT_EQ(m.FavoriteNames["st_1"].Name, "Morning");
  EXPECT_EQ(m.Recent, std::vector<std::string>{"st_2"});

  // The device history reset empties the recents and the last played list.
  cb->favs->resetDeviceHistory();
  shell->writes().Flush();
  EXPECT_TRUE(cb->played->list().empty());
  EXPECT_TRUE(faults.Take().empty());
  shell.reset();
  app->Quit();
}

}  // namespace
}  // namespace sonavel::shell
