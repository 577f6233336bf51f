// The fault events of the background steps of the custom station,
// favourites, recents and local favourites commands, over a store whose
// every write fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contracts/flakeid/flakeid.h"
#include "shell/content/custom_stations.h"
#include "shell/content/favorites.h"
#include "shell/content/local_music.h"
#include "shell/fakes_test.h"
#include "ui/forms.h"

namespace sonavel::shell {
namespace {

namespace lm = plugins::localmusic;

// Returned by each failing write below; the table expects it to surface in the fault events as
// internal.
const base::ErrorId ErrDiskFull{"library: disk full"};

// Implements the store interfaces in one object, so the classes under test can share it. Reads
// never fail and, apart from the settable station list, come back empty.
class BrokenStore final : public Store,
                          public favoriteStore,
                          public customStore,
                          public localFavStore,
                          public favoriteOrderStore,
                          public settingDeleter {
 public:
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return ErrDiskFull; }
  std::map<std::string, std::string> Settings() override { return {}; }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
  std::unordered_map<std::string, std::string> GivenNames() override { return {}; }
  base::Result<library::Favorite> RemoveFavorite(std::string_view id) override {
    // An undo needs a removal that worked first, so this one write can be switched to succeed.
    if (removable) {
      library::Favorite f;
      f.StationID = std::string(id);
      return f;
    }
    return ErrDiskFull;
  }
  base::Result<void> RenameFavorite(std::string_view, std::string_view) override {
    return ErrDiskFull;
  }
  base::Result<void> RestoreFavorite(const library::Favorite&) override { return ErrDiskFull; }
  std::vector<library::CustomStation> CustomStations() override { return stations; }
  base::Result<library::CustomStation> SaveCustomStation(const library::CustomStation&) override {
    return ErrDiskFull;
  }
  base::Result<std::string> AddLocalFavorite(const library::LocalFavorite&) override {
    return ErrDiskFull;
  }
  std::vector<library::LocalFavorite> LocalFavorites() override { return {}; }
  base::Result<void> RemoveLocalFavorite(std::string_view) override { return ErrDiskFull; }
  std::vector<std::string> FavoriteOrder() override { return {}; }
  base::Result<void> MoveFavoriteBefore(std::string_view, std::string_view) override {
    return ErrDiskFull;
  }
  base::Result<void> DeleteSetting(std::string_view) override { return ErrDiskFull; }

  bool removable = false;
  std::vector<library::CustomStation> stations;
};

// A host whose choice is always the same single track; PlayAt reports no error and never calls its
// DoneFunc.
class OneTrack final : public lm::Host, public lm::FolderOpener {
 public:
  base::Result<std::optional<std::vector<lm::Track>>> Choose() override {
    lm::Track t;
    t.ID = "t1";
    t.Name = "a.mp3";
    return std::optional<std::vector<lm::Track>>(std::vector<lm::Track>{t});
  }
  uint64_t Generation() override { return 1; }
  base::Error PlayAt(uint64_t, const lm::Track&, lm::DoneFunc) override { return {}; }
  std::string Folder() override { return "/m"; }
  base::Result<std::vector<lm::Track>> OpenFolder(const std::string&) override {
    return std::vector<lm::Track>{};
  }
};

// The cases run in order on shared objects, so state carries over: "remove" has to come before
// "restore", which leaves removable set.
TEST(BridgeFaults, EveryStepHasItsOperation) {
  testfakes::Faults faults;
  auto store = std::make_shared<BrokenStore>();
  // The store lists this id before customStations is built, so the edit case names an existing
  // station.
  std::string cs = contracts::flakeid::Format("cs", 777);
  store->stations = {{.ID = cs, .Name = "x", .InputURL = "http://radio.example/x"}};
  auto app = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
  // Declared before the objects that hold its address, so it is destroyed after them.
  writeQueue q;
  auto logins = std::make_shared<stationLogins>(nullptr);
  customStations stations({.app = app.get(), .store = store, .writes = &q}, logins);
  favorites fav({.app = app.get(), .store = store, .writes = &q});
  OneTrack host;
  auto ctl = lm::NewController(host, nullptr);
  // Puts t1 into the controller, so the local toggle case has a track at index 0.
  ASSERT_FALSE(ctl->Choose());
  // The start function runs its step at once on the calling thread, so whatever that step queues
  // is in q before the Flush.
  localMusic local({.store = store, .writes = &q, .start = [](std::string_view, auto fn) { fn(); }},
                   ctl);

  struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<std::string> faults;
  } cases[] = {
      {"add",
       [&] {
         // The add also answers its caller: the same failure is "other" to the form and internal
         // in the event.
         EXPECT_EQ(ui::formErrorKind(stations.AddStation("http://radio.example/y", "", "", true)),
                   "other");
       },
       {"station.add:internal"}},
      {"edit",
       [&] { (void)stations.EditStation(cs, "http://radio.example/z", "", ""); },
       {"station.edit:internal"}},
      {"rename", [&] { fav.RenameFavorite("st_1", "x"); }, {"favorite.rename:internal"}},
      {"remove", [&] { fav.RemoveFavorite("st_1"); }, {"favorite.remove:internal"}},
      {"restore",
       [&] {
         // The removal now goes through without a fault, so the one expected event comes from the
         // undo, where RestoreFavorite fails.
         store->removable = true;
         fav.RemoveFavorite("st_1");
         fav.UndoRemoveFavorite("st_1");
       },
       {"favorite.restore:internal"}},
      {"recent save",
       [&] {
         playback::Snapshot s;
         s.StationID = "st_1";
         s.State = playback::State::kPlaying;
         fav.noteRecent(s);
       },
       {"recent.save:internal"}},
      {"recent clear", [&] { fav.resetDeviceHistory(); }, {"recent.clear:internal"}},
      {"local toggle", [&] { local.ToggleLocalFavorite(0); }, {"localfav.toggle:internal"}},
      {"local remove", [&] { local.RemoveLocalFavorite("local:1"); }, {"localfav.remove:internal"}},
      {"move", [&] { local.MoveFavoriteBefore("local:1", "st_1"); }, {"favorite.move:internal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    // Queued writes must have run before Take reads the faults. The comparison is exact, so a
    // second event from the same step fails the case, as does one left from an earlier case:
    // station.add:internal still present during "edit" would give two entries where one is
    // expected.
    q.Flush();
    EXPECT_EQ(faults.Take(), c.faults);
  }
}

}  // namespace
}  // namespace sonavel::shell
