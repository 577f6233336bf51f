// The library composition plugins of start-up over a real library
// partition: the station port's login rule, the plugins by route, and what
// an export carries.
#include "libplugin_wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "app/fakes_test.h"
#include "library/partition.h"
#include "shell/content/station_logins.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// Secrets in memory, keyed "service/account". Both members are public so that a test can plant a
// login without going through Set, and can tell a deletion that was asked for from one that
// removed something.
class memorySecrets final : public platform::secrets::Store {
 public:
  base::Result<void> Delete(std::string_view service, std::string_view account) override {
    // Recorded before the erase and whether or not the key exists, so an empty list means that
    // Delete was not called since the list was last cleared.
    deleted.emplace_back(std::string(service) + "/" + std::string(account));
    values.erase(std::string(service) + "/" + std::string(account));
    return {};
  }
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override {
    auto it = values.find(std::string(service) + "/" + std::string(account));
    // A missing entry is an error, not an empty secret.
    if (it == values.end()) return std::unexpected(base::Error::New("not found"));
    return base::Secret(it->second);
  }
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& value) override {
    values[std::string(service) + "/" + std::string(account)] = std::string(value.Reveal());
    return {};
  }
  std::map<std::string, std::string> values;
  std::vector<std::string> deleted;
};

// Stands in for the user at the file dialogs: a save is answered at once with `path`, which the
// test sets beforehand, and an open with no files.
struct savedTo final : framework::dialogs::Dialogs {
  std::string path;
  base::Result<int> Message(const framework::dialogs::MessageBox&) override { return 0; }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions&) override {
    return std::vector<std::string>{};
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions&) override {
    return path;
  }
};

// A guest partition in a folder of its own for each test. Members are destroyed in reverse order,
// so the rig's hold on the store goes before the folder under it is removed.
struct Rig {
  Rig() {
    auto s = library::OpenGuestPartition(dir / "partitions");
    // EXPECT, because the ASSERT macros return from the function they stand in and cannot be used
    // in a constructor.
    EXPECT_THAT(s, IsOk());
    store = std::shared_ptr<library::Store>(std::move(*s));
  }
  testing::TempDir dir;
  std::shared_ptr<library::Store> store;
  memorySecrets secrets;
};

TEST(StationPort, DeletingACustomStationTakesItsLoginAlong) {
  Rig r;
  // The port borrows the rig's secrets through the lambda, so `r` must outlive it.
  stationPort port(r.store, [&r]() -> platform::secrets::Store* { return &r.secrets; });
  auto cs = port.SaveCustomStation({.Name = "Mine", .InputURL = "https://radio.example/live"});
  ASSERT_THAT(cs, IsOk());
  // The same "service/account" form that memorySecrets builds; the planted login is found by the
  // port's Delete only if the two agree.
  const std::string key = std::string(shell::kStationSecretService) + "/" + cs->ID;
  r.secrets.values[key] = "user:pass";
  ASSERT_THAT(port.DeleteCustomStation(cs->ID), IsOk());
  EXPECT_TRUE(port.CustomStations().empty());
  EXPECT_FALSE(r.secrets.values.contains(key));

  // Without a secrets store the station still goes.
  stationPort bare(r.store, {});
  // `bare` has an empty secrets function, so its deletion skips the login step altogether.
  auto other = bare.SaveCustomStation({.Name = "Other", .InputURL = "https://radio.example/2"});
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT(bare.DeleteCustomStation(other->ID), IsOk());

  // A store that fails the deletion: its error, and the login stays.
  auto kept = port.SaveCustomStation({.Name = "Kept", .InputURL = "https://radio.example/3"});
  ASSERT_THAT(kept, IsOk());
  const std::string keptKey = std::string(shell::kStationSecretService) + "/" + kept->ID;
  r.secrets.values[keptKey] = "user:pass";
  // Drops the record of the first station's deletion; otherwise the last check would fail on that
  // older entry.
  r.secrets.deleted.clear();
  // Closing the store under the port is what makes the next deletion fail.
  ASSERT_THAT(r.store->Close(), IsOk());
  EXPECT_FALSE(port.DeleteCustomStation(kept->ID).has_value());
  EXPECT_TRUE(r.secrets.values.contains(keptKey));
  // Stronger than the login still being there: the port returned on the store's error before it
  // asked for any secret deletion.
  EXPECT_TRUE(r.secrets.deleted.empty());
}

// Both routes run with and without a store, so each condition is seen to be enough on its own to
// leave the plugins out.
TEST(LibraryPlugins, OnlyOnTheRegistryRouteWithAStore) {
  Rig r;
  auto a = app::App::New({}, std::make_shared<app::testfakes::FakePlayer>());
  for (const char* route : {"legacy", "registry"}) {
    SCOPED_TRACE(route);
    auto facade = shell::NewCommandFacade(*a, route);
    ASSERT_THAT(facade, IsOk());
    shell::libPlugins with =
        libraryPlugins({.App = a.get(), .Store = r.store, .Facade = facade->get()});
    const bool registry = std::string_view(route) == "registry";
    // The four pointers are compared with the same flag: on the legacy route the facade gives
    // libraryPlugins no adapter and the whole set stays null.
    EXPECT_EQ(with.library != nullptr, registry);
    EXPECT_EQ(with.catalog != nullptr, registry);
    EXPECT_EQ(with.search != nullptr, registry);
    EXPECT_EQ(with.transfer != nullptr, registry);
    shell::libPlugins without = libraryPlugins({.App = a.get(), .Facade = facade->get()});
    EXPECT_EQ(without.search, nullptr) << "not even the search plugin without a store";
  }
}

TEST(LibraryPlugins, AnEmptyVersionExportsAsZero) {
  Rig r;
  auto a = app::App::New({}, std::make_shared<app::testfakes::FakePlayer>());
  // The registry route is needed here, as the legacy one would leave `transfer` null.
  auto facade = shell::NewCommandFacade(*a, "registry");
  ASSERT_THAT(facade, IsOk());
  auto dialogs = std::make_shared<savedTo>();
  dialogs->path = (r.dir / "out.sonavel-export").string();
  // Version and Platform are left out on purpose: the empty version becomes "0.0.0" in
  // libraryPlugins, and "linux" is the default in libraryInputs.
  shell::libPlugins p = libraryPlugins(
      {.App = a.get(),
       .Store = r.store,
       .Facade = facade->get(),
       .Dialogs = [dialogs]() -> std::shared_ptr<framework::dialogs::Dialogs> { return dialogs; }});
  ASSERT_NE(p.transfer, nullptr);
  // No plugin engine runs in this test, so the plugin is started by hand before the export.
  ASSERT_THAT(p.transfer->Lifecycle().Start(base::Context::Background()), IsOk());
  app::ExportResult res = p.transfer->ExportToFile();
  ASSERT_FALSE(res.Err) << res.Err.Text();
  // The export is read back from the path the fake dialog gave, so the checks see what was written
  // to disk.
  std::ifstream in(dialogs->path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_THAT(ss.str(), HasSubstr("\"0.0.0\""));
  EXPECT_THAT(ss.str(), HasSubstr("\"linux\""));
}

}  // namespace
}  // namespace sonavel::startup
