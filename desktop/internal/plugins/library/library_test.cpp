#include "plugins/library/library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "pluginhost/registry.h"
#include "pluginhost/router.h"
#include "testing/matchers.h"

namespace sonavel::plugins::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A store of favourites in memory that records what it was asked to do.
class FakeStore final : public Port {
 public:
  base::Result<void> AddFavorite(std::string_view, const store::FavoriteSnapshot&) override {
    return base::Ok();
  }
  std::vector<store::CustomStation> CustomStations() override { return {}; }
  base::Result<void> DeleteCustomStation(std::string_view id) override {
    deleted.emplace_back(id);
    return base::Ok();
  }
  std::vector<std::string> Favorites() override { return favorites; }
  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override {
    moves.emplace_back(std::string(id), index);
    return base::Ok();
  }
  std::optional<store::Override> Override(std::string_view id) override {
    for (const auto& o : overrides) {
      if (o.StationID == id) return o;
    }
    return std::nullopt;
  }
  std::vector<store::Override> Overrides() override { return overrides; }
  base::Result<store::CustomStation> SaveCustomStation(const store::CustomStation& st) override {
    return st;
  }
  std::vector<store::SavedTrack> SavedTracks() override { return {}; }
  base::Result<void> SetOverride(const store::Override& o) override {
    overrides.push_back(o);
    return base::Ok();
  }
  base::Result<bool> ToggleFavorite(std::string_view id) override {
    toggled.emplace_back(id);
    return true;
  }

  std::vector<std::string> favorites;
  std::vector<std::string> toggled, deleted;
  std::vector<std::pair<std::string, int64_t>> moves;
  std::vector<store::Override> overrides;
};

View Knowing(std::set<std::string> known, AliasMap aliases = {}, TakenDownMap down = {}) {
  return {.Has = [known](const std::string& id) { return known.contains(id); },
          .Aliases = std::make_shared<const AliasMap>(std::move(aliases)),
          .TakenDown = std::make_shared<const TakenDownMap>(std::move(down))};
}

StationRef Catalog(std::string id) {
  return {std::string(contracts::stations::kOriginCatalog), std::move(id)};
}
StationRef Custom(std::string id) {
  return {std::string(contracts::stations::kOriginCustom), std::move(id)};
}

TEST(LibraryPluginTest, FavouritesThroughTheView) {
  auto port = std::make_shared<FakeStore>();
  Plugin lib(port);
  port->favorites = {"st_old", "st_b", "st_a", "cs_1x", "st_gone", "st_down", "st_a"};
  View view = Knowing({"st_a", "st_b", "cs_1x", "st_down"}, {{"st_old", "st_a"}},
                      {{"st_down", true}, {"cs_1x", true}, {"st_b", false}});
  // The alias shows its station at the first position; the repeat, the
  // unknown and the taken-down catalog station go; a custom station is never
  // taken down; a false entry does not count.
  EXPECT_THAT(lib.Favorites(view), ElementsAre("st_a", "st_b", "cs_1x"));

  View blind{.Aliases = view.Aliases, .TakenDown = view.TakenDown};
  EXPECT_THAT(lib.Favorites(blind), IsEmpty());
  EXPECT_THAT(lib.ToggleFavorite(Catalog("st_a"), blind), ErrorIs(ErrUnknownStation));
  EXPECT_THAT(port->toggled, IsEmpty());
}

TEST(LibraryPluginTest, ToggleTakesKnownStationsWithoutAliasing) {
  auto port = std::make_shared<FakeStore>();
  Plugin lib(port);
  View view = Knowing({"st_a"}, {{"st_old", "st_a"}});
  EXPECT_THAT(lib.ToggleFavorite(Catalog("st_a"), view), IsOkAndHolds(true));
  EXPECT_THAT(lib.ToggleFavorite(Catalog("st_old"), view), ErrorIs(ErrUnknownStation));
  // An invalid reference fails with its own error before anything is asked.
  base::Result<bool> bad = lib.ToggleFavorite(Custom("st_a"), view);
  ASSERT_FALSE(bad);
  EXPECT_EQ(contracts::stations::KindOf(bad.error()), "schema");
  EXPECT_THAT(port->toggled, ElementsAre("st_a"));
}

TEST(LibraryPluginTest, MoveCountsInTheVisibleList) {
  auto port = std::make_shared<FakeStore>();
  Plugin lib(port);
  port->favorites = {"st_a", "st_hidden", "st_b", "st_gone", "st_c"};
  View view = Knowing({"st_a", "st_b", "st_c"});
  ASSERT_THAT(lib.MoveFavorite(Catalog("st_a"), 2, view), IsOk());
  ASSERT_THAT(lib.MoveFavorite(Catalog("st_a"), 500, view), IsOk());
  ASSERT_THAT(lib.MoveFavorite(Catalog("st_a"), -1, view), IsOk());
  EXPECT_THAT(port->moves, ElementsAre(std::pair<std::string, int64_t>{"st_a", 4},
                                       std::pair<std::string, int64_t>{"st_a", 500},
                                       std::pair<std::string, int64_t>{"st_a", -1}));
}

TEST(LibraryPluginTest, CustomStationsAndOverrides) {
  auto port = std::make_shared<FakeStore>();
  Plugin lib(port);
  EXPECT_THAT(lib.DeleteCustomStation(Catalog("st_a")), ErrorIs(ErrNotCustomStation));
  EXPECT_THAT(port->deleted, IsEmpty());
  ASSERT_THAT(lib.DeleteCustomStation(Custom("cs_1x")), IsOk());
  EXPECT_THAT(port->deleted, ElementsAre("cs_1x"));

  // The override is stored under the reference's station, whatever it said.
  ASSERT_THAT(lib.SetOverride(Catalog("st_a"), {.StationID = "st_other", .CustomName = "Mine"}),
              IsOk());
  ASSERT_EQ(port->overrides.size(), 1u);
  EXPECT_EQ(port->overrides[0].StationID, "st_a");
  ASSERT_TRUE(lib.Override(Catalog("st_a")));
  EXPECT_EQ(lib.Override(Catalog("st_a"))->CustomName, "Mine");
  EXPECT_FALSE(lib.Override(Catalog("cs_1x")));  // invalid: a custom ID of catalog origin
}

// The host's commands, recorded; MoveFavorite is not supported.
class HostCommands : public Commands {
 public:
  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override {
    calls.push_back("move " + std::string(id) + " " + std::to_string(index));
    if (!canMove) return ErrUnsupported;
    return base::Ok();
  }
  base::Result<void> RecordSearch(std::string_view q) override {
    calls.push_back("search " + std::string(q));
    return base::Ok();
  }
  base::Result<void> ToggleFavorite(std::string_view id) override {
    calls.push_back("toggle " + std::string(id));
    return base::Ok();
  }
  bool canMove = true;
  std::vector<std::string> calls;
};
class HostWithCurrent final : public HostCommands, public CurrentFavoriteToggler {
 public:
  base::Result<void> ToggleCurrentFavorite() override {
    calls.push_back("current");
    return base::Ok();
  }
};

class LibraryCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pluginhost::Plugin d = Descriptor([this] { return host_; });
    ASSERT_THAT(registry_.Register({d}), IsOk());
  }
  base::Error Invoke(std::string_view cmd, pluginhost::ValueMap args) {
    return router_.Invoke(base::Context::Background(), caller_, cmd, args, 0).Err;
  }
  static std::string Class(const base::Error& err) {
    const pluginhost::CommandError* e = pluginhost::AsCommandError(err);
    return e ? e->Class + ": " + e->Reason : "not a command error: " + err.Text();
  }

  std::shared_ptr<Commands> host_;
  pluginhost::Registry registry_;
  pluginhost::CommandRouter router_{registry_};
  pluginhost::Caller caller_{.PackageID = "sonavel.library", .Capabilities = {"library.control"}};
};

TEST_F(LibraryCommandsTest, Descriptor) {
  pluginhost::Plugin d = Descriptor({});
  EXPECT_EQ(d.ID, "sonavel.library");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_TRUE(d.Data.empty());
  std::vector<std::string> ids;
  for (const auto& c : d.Commands) {
    ids.push_back(c.ID);
    EXPECT_EQ(c.Capability, "library.control");
    EXPECT_FALSE(c.Asynchronous || c.Debounced || c.GenerationRequired || c.Available);
  }
  EXPECT_THAT(ids, ElementsAre("library.toggleFavorite", "library.moveFavorite",
                               "library.toggleCurrentFavorite", "library.recordSearch"));
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.library.favoriteButton");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.library.stationList");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.library.favoritesList");
}

TEST_F(LibraryCommandsTest, CommandsHandOverToTheHost) {
  auto host = std::make_shared<HostWithCurrent>();
  host_ = host;
  pluginhost::Value ref = pluginhost::StationRefValue(Catalog("st_a").JSON());
  EXPECT_THAT(Invoke("library.toggleFavorite", {{"station", ref}}), IsOk());
  EXPECT_THAT(
      Invoke("library.moveFavorite", {{"station", ref}, {"index", pluginhost::NumberValue(3)}}),
      IsOk());
  EXPECT_THAT(Invoke("library.toggleCurrentFavorite", {}), IsOk());
  EXPECT_THAT(Invoke("library.recordSearch", {{"query", pluginhost::StringValue("jazz")}}), IsOk());
  EXPECT_THAT(host->calls, ElementsAre("toggle st_a", "move st_a 3", "current", "search jazz"));
}

TEST_F(LibraryCommandsTest, Refusals) {
  auto host = std::make_shared<HostCommands>();
  host_ = host;
  pluginhost::Value bad = pluginhost::StationRefValue("{\"origin\":\"x\"");
  pluginhost::Value ref = pluginhost::StationRefValue(Catalog("st_a").JSON());
  // The index is judged first, even when the station is bad too.
  EXPECT_EQ(Class(Invoke("library.moveFavorite",
                         {{"station", bad}, {"index", pluginhost::NumberValue(1.5)}})),
            "invalid-arguments: index is not an integer");
  EXPECT_EQ(Class(Invoke("library.moveFavorite",
                         {{"station", bad}, {"index", pluginhost::NumberValue(1)}})),
            "invalid-arguments: station is not a station reference (parse)");
  EXPECT_EQ(Class(Invoke("library.toggleFavorite",
                         {{"station", pluginhost::StationRefValue(Custom("st_a").JSON())}})),
            "invalid-arguments: station is not a station reference (schema)");
  // A host without the current-favourite toggler, and one that refuses.
  EXPECT_EQ(Class(Invoke("library.toggleCurrentFavorite", {})),
            "unavailable: the host does not support the command");
  host->canMove = false;
  EXPECT_EQ(Class(Invoke("library.moveFavorite",
                         {{"station", ref}, {"index", pluginhost::NumberValue(0)}})),
            "unavailable: the host does not support the command");
  // No host at all.
  host_ = nullptr;
  EXPECT_EQ(Class(Invoke("library.toggleFavorite", {{"station", ref}})),
            "unavailable: the host does not support the command");
  EXPECT_THAT(host->calls, ElementsAre("move st_a 0"));
}

}  // namespace
}  // namespace sonavel::plugins::library
