/*
 * Runs the discover plugin against in-memory fakes, from its descriptor and its block-to-values
 * round trip to its life cycle and locale changes. A typical test fills the fakes, starts the
 * plugin, calls Wait so that the background computation has ended, and then reads Snapshot, the
 * fakes' records and the revision. Wait comes before such reads because fields like
 * ListQuery::asked are read here without the fake's mutex. The fakes are declared before the
 * plugin that holds pointers to them, so they are destroyed after it.
 */
#include "plugins/discover/discover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "plugins/discover/fakes_test.h"
#include "plugins/discover/logic/select_cases.h"
#include "testing/matchers.h"

namespace sonavel::plugins::discover {
namespace {

using logic::CatalogID;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

base::Context Bg() { return base::Context::Background(); }

std::vector<std::string> IDs(const Block& b) {
  std::vector<std::string> out;
  for (const auto& r : b.Stations) out.push_back(r.ID);
  return out;
}

TEST(DiscoverTest, Descriptor) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.discover");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_TRUE(d.Commands.empty());
  EXPECT_FALSE(d.Lifecycle.Start);
  ASSERT_EQ(d.Data.size(), 11u);
  EXPECT_EQ(d.Data.front().ID, "popular.stations");
  EXPECT_EQ(d.Data.back().ID, "popular.revision");
  for (const auto& k : d.Data) {
    EXPECT_EQ(k.Capability, "library.read");
    EXPECT_FALSE(k.GenerationScoped);
  }
  ASSERT_EQ(d.Widgets.size(), 2u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.discover.popular");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.discover.pickers");
  EXPECT_EQ(d.Widgets[1].Role, "group");
}

TEST(DiscoverTest, BlockValuesThenParseBlock) {
  Block b{.Stations = {{"sonavel.catalog", CatalogID(1)}, {"sonavel.catalog", "st_<&>"}},
          .Tier = 2,
          .Header = HeaderCountry,
          .Country = "DE",
          .Language = "de",
          .Source = "server",
          .ManualCountry = "",
          .ManualLanguage = "de",
          .Pending = true,
          .Attribution = true};
  // The revision 7 travels beside the block, not in it: it becomes popular.revision, and the
  // parsed block still equals b.
  pluginhost::ValueMap v = BlockValues(7, b);
  EXPECT_EQ(v.size(), 11u);
  EXPECT_EQ(v.at("popular.stations").String,
            R"([{"origin":"sonavel.catalog","id":"st_1"},)"
            R"({"origin":"sonavel.catalog","id":"st_\u003c\u0026\u003e"}])");
  EXPECT_EQ(v.at("popular.header").String, "country");
  EXPECT_EQ(v.at("popular.revision").Number, 7);
  std::optional<Block> back = ParseBlock(pluginhost::NewSnapshot(1, 0, v));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);

  EXPECT_EQ(BlockValues(0, Block{}).at("popular.stations").String, "[]");

  struct Case {
    const char* name;
    std::function<void(pluginhost::ValueMap&)> change;
    std::optional<int> header;  // nullopt: not found
  };
  // The base values have the header "country", which parses to 2, so 2 here means the change did
  // no harm. A missing or wrongly typed required value refuses the whole block, but an unknown
  // header such as "Global" falls back to 0.
  const std::vector<Case> cases = {
      {"global", [](auto& m) { m["popular.header"].String = "global"; }, 4},
      {"Global", [](auto& m) { m["popular.header"].String = "Global"; }, 0},
      {"no attribution", [](auto& m) { m.erase("popular.attribution"); }, std::nullopt},
      {"no revision is fine", [](auto& m) { m.erase("popular.revision"); }, 2},
      {"tier as text", [](auto& m) { m["popular.tier"] = pluginhost::StringValue("2"); },
       std::nullopt},
      {"stations not JSON", [](auto& m) { m["popular.stations"].String = "[{"; }, std::nullopt},
      {"stations an object", [](auto& m) { m["popular.stations"].String = "{}"; }, std::nullopt},
      {"stations null", [](auto& m) { m["popular.stations"].String = "null"; }, 2},
      {"stations as a station ref",
       [](auto& m) { m["popular.stations"] = pluginhost::StationRefValue("[]"); }, std::nullopt},
      {"pending as number", [](auto& m) { m["popular.pending"] = pluginhost::NumberValue(1); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginhost::ValueMap m = v;
    c.change(m);
    std::optional<Block> got = ParseBlock(pluginhost::NewSnapshot(1, 0, m));
    // Ends the test on a mismatch, so *c.header below is read only when it holds a value.
    ASSERT_EQ(got.has_value(), c.header.has_value());
    if (got) {
      EXPECT_EQ(got->Header, *c.header);
    }
  }
  // A truncated tier.
  pluginhost::ValueMap m = v;
  // Conversion cuts towards zero, so -2.7 gives -2 where rounding down would give -3; a tier below
  // 0 is passed on as it is.
  m["popular.tier"].Number = -2.7;
  EXPECT_EQ(ParseBlock(pluginhost::NewSnapshot(1, 0, m))->Tier, -2);
}

TEST(DiscoverTest, SnapshotBeforeStartIsEmpty) {
  fakes::ListQuery query;
  // The row is a lure: it would show up if Snapshot or Values started a computation by itself, and
  // asked would no longer be empty.
  query.rows = {{CatalogID(1), 1}};
  Plugin p({.Query = &query});
  Block b = p.Snapshot();
  EXPECT_TRUE(b.Stations.empty());
  EXPECT_EQ(b.Header, HeaderNone);
  EXPECT_FALSE(b.Pending);
  EXPECT_EQ(p.Values().at("popular.stations").String, "[]");
  EXPECT_TRUE(query.asked.empty());
}

TEST(DiscoverTest, RowsShownFollowTheStationView) {
  fakes::ListQuery query;
  const std::string a = CatalogID(1), b = CatalogID(2), c = CatalogID(3), d = CatalogID(4);
  // The alias turns row a into b, so the rows read b 1, b 1, c 2, d 3: the second b is dropped and
  // three stations remain, with 1 as the lowest tier.
  query.rows = {{a, 1}, {b, 1}, {c, 2}, {d, 3}};
  fakes::KnownStations stations;
  stations.known = {b, c, d};
  stations.aliases = std::make_shared<std::unordered_map<std::string, std::string>>(
      std::unordered_map<std::string, std::string>{{a, b}});
  fakes::MapSettings settings;
  settings.values = {{"popular.country", "DE"}, {"popular.language", "de"}};
  std::atomic<int> changed{0};
  Plugin p({.Query = &query, .Settings = &settings, .Stations = &stations, .Changed = [&] {
              ++changed;
            }});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  p.Wait();
  EXPECT_EQ(changed.load(), 1);
  // One run asks once, for 20 rows, which leaves spares beyond the ten that Select keeps when some
  // rows are skipped.
  EXPECT_THAT(query.asked, ElementsAre("DE/de/20"));
  Block blk = p.Snapshot();
  EXPECT_THAT(IDs(blk), ElementsAre(b, c, d));  // a aliases to b: once
  EXPECT_EQ(blk.Tier, 1);
  EXPECT_EQ(blk.Header, HeaderCountryLanguage);
  EXPECT_EQ(blk.Country, "DE");
  EXPECT_EQ(blk.Source, "manual");
  EXPECT_EQ(blk.ManualCountry, "DE");
  EXPECT_EQ(blk.ManualLanguage, "de");
  EXPECT_FALSE(blk.Pending);
  EXPECT_FALSE(blk.Attribution);

  // Take-downs and the known set apply at the next snapshot, without a run.
  stations.down =
      std::make_shared<std::unordered_set<std::string>>(std::unordered_set<std::string>{b});
  // With b taken down, rows a and b both fall away, and d is no longer known; c alone is left, so
  // the tier rises from 1 to 2.
  stations.known.erase(d);
  blk = p.Snapshot();
  EXPECT_THAT(IDs(blk), ElementsAre(c));
  EXPECT_EQ(blk.Tier, 2);
  // The revision stays 0: a changed station view alters what is shown without counting as a change
  // of settings.
  EXPECT_EQ(p.Values().at("popular.revision").Number, 0);
}

TEST(DiscoverTest, AFailedQueryShowsNoStations) {
  fakes::ListQuery query;
  query.err = base::Error::New("catalog: database is locked");
  fakes::FixedFacts facts("FR", "Europe/Paris", "fr_FR.UTF-8");
  std::vector<std::string> faults;
  Plugin p({.Facts = &facts, .Query = &query, .Fault = [&](const base::Error& e) {
              faults.push_back(e.Text());
            }});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  p.Wait();
  // The fault text names the step that failed; the catalog's own message is not part of it.
  EXPECT_THAT(faults, ElementsAre("discover: popular query failed"));
  Block b = p.Snapshot();
  EXPECT_TRUE(b.Stations.empty());
  // The locale does not depend on the query: the facts still give FR and fr after the failure,
  // with "os" as the source where stored settings give "manual".
  EXPECT_EQ(b.Country, "FR");
  EXPECT_EQ(b.Language, "fr");
  EXPECT_EQ(b.Source, "os");
}

TEST(DiscoverTest, AComputeThatEndsAfterStopIsDropped) {
  fakes::ListQuery query;
  query.rows = {{CatalogID(1), 1}};
  // Set before Start, otherwise the query could answer before the test gets to Stop.
  query.Hold();
  std::atomic<int> changed{0};
  Plugin p({.Query = &query, .Changed = [&] { ++changed; }});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  // Returns once the computation is inside Popular, which makes Pending certain to be true below.
  query.AwaitWaiter();
  EXPECT_TRUE(p.Snapshot().Pending);
  // Stop must return while the query is still held; if it waited for the computation, Release
  // below would not be reached.
  ASSERT_THAT(p.Stop(Bg()), IsOk());
  EXPECT_EQ(changed.load(), 1);
  query.Release();
  p.Wait();
  Block b = p.Snapshot();
  EXPECT_TRUE(b.Stations.empty());
  EXPECT_FALSE(b.Pending);
  EXPECT_EQ(changed.load(), 1);  // only Stop's
  // Start leaves the revision at 0 and Stop raises it to 1, so the answer released afterwards
  // belongs to an older revision and is dropped.
  EXPECT_EQ(p.Revision(), 1u);

  // A stopped plugin neither refreshes nor stores a locale; Start recovers.
  p.Refresh();
  EXPECT_EQ(query.asked.size(), 1u);
  EXPECT_THAT(p.SetLocale("DE", "de"), ErrorIs(ErrStopped));
  ASSERT_THAT(p.Start(Bg()), IsOk());
  p.Wait();
  EXPECT_EQ(IDs(p.Snapshot()), std::vector<std::string>{CatalogID(1)});
}

TEST(DiscoverTest, SetLocale) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> stored;
    std::string country, language;
    std::string want;  // error text, or empty
    std::vector<std::string> writes;
  };
  // geo.auto is dropped only when a valid manual choice was stored: "DE" counts, the lower-case
  // "de" does not. XK is accepted although ISO 3166-1 has not assigned it, while ZZ is refused.
  const std::vector<Case> cases = {
      {"auto after manual drops geo.auto",
       {{"popular.country", "DE"}, {"geo.auto", "x"}},
       "auto",
       "auto",
       "",
       {"delete popular.country", "delete popular.language", "delete geo.auto"}},
      {"auto without manual keeps geo.auto",
       {{"popular.country", "de"}, {"geo.auto", "x"}},
       "auto",
       "auto",
       "",
       {"delete popular.country", "delete popular.language"}},
      {"manual", {}, "DE", "en", "", {"set popular.country=DE", "set popular.language=en"}},
      {"lower-case country", {}, "de", "en", "discover: invalid popular country or language", {}},
      {"long language", {}, "DE", "english", "discover: invalid popular country or language", {}},
      {"unknown country", {}, "ZZ", "en", "discover: invalid popular country or language", {}},
      {"Kosovo", {}, "XK", "auto", "", {"set popular.country=XK", "delete popular.language"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::MapSettings settings;
    settings.values = c.stored;
    Plugin p({.Settings = &settings});
    ASSERT_THAT(p.Start(Bg()), IsOk());
    p.Wait();
    base::Result<void> r = p.SetLocale(c.country, c.language);
    p.Wait();
    if (c.want.empty()) {
      EXPECT_THAT(r, IsOk());
      Block b = p.Snapshot();
      EXPECT_EQ(b.ManualCountry, c.country == "auto" ? "" : c.country);
      EXPECT_EQ(b.ManualLanguage, c.language == "auto" ? "" : c.language);
      EXPECT_EQ(p.Revision(), 1u);
    } else {
      EXPECT_THAT(r, ErrorHasText(c.want));
      EXPECT_THAT(r, ErrorIs(ErrInvalidLocale));
      EXPECT_EQ(p.Revision(), 0u);
    }
    EXPECT_EQ(settings.Writes(), c.writes);
  }
}

TEST(DiscoverTest, SetLocaleFailures) {
  // Stopped: refused, nothing written.
  fakes::MapSettings settings;
  Plugin stopped({.Settings = &settings});
  ASSERT_THAT(stopped.Start(Bg()), IsOk());
  ASSERT_THAT(stopped.Stop(Bg()), IsOk());
  EXPECT_THAT(stopped.SetLocale("DE", "de"), ErrorHasText("discover: plugin stopped"));
  EXPECT_TRUE(settings.Writes().empty());

  // Without a Start call the plugin does not count as stopped, so the call gets as far as the
  // missing port.
  Plugin noPort({});
  EXPECT_THAT(noPort.SetLocale("DE", "de"), ErrorHasText("discover: no settings port"));

  // Not started yet: stored, nothing computed.
  fakes::ListQuery query;
  Plugin early({.Query = &query, .Settings = &settings});
  ASSERT_THAT(early.SetLocale("DE", "de"), IsOk());
  EXPECT_EQ(settings.Value("popular.country"), "DE");
  EXPECT_TRUE(query.asked.empty());

  // A failed write stops the writing; a computation runs all the same.
  fakes::MapSettings failing;
  failing.failKey = "popular.language";
  Plugin p({.Query = &query, .Settings = &failing});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  p.Wait();
  // The country is stored first, then deleting popular.language fails. The country is not rolled
  // back, so that one write remains in the record.
  base::Result<void> r = p.SetLocale("DE", "auto");
  EXPECT_THAT(r, ErrorHasText("discover: store popular.language: library: read-only mode"));
  p.Wait();
  EXPECT_THAT(failing.Writes(), ElementsAre("set popular.country=DE"));
  EXPECT_EQ(query.asked.size(), 2u);
}

TEST(DiscoverTest, ALookupOfAnOlderRevisionCannotWriteGeoAuto) {
  fakes::MapSettings settings;
  fakes::FixedFacts facts("", "Europe/Berlin", "de");  // a zone of several countries
  fakes::FixedClient client("DE");
  // The first lookup fails so that Start leaves geo.auto unset and the test can make the later
  // writes itself.
  client.Fail(true);
  Plugin p(
      {.Facts = &facts, .Client = &client, .Online = [] { return true; }, .Settings = &settings});
  ASSERT_THAT(p.Start(Bg()), IsOk());
  p.Wait();
  std::vector<base::Context> asked = client.Contexts();
  ASSERT_EQ(asked.size(), 1u);
  // Reusing the context the plugin itself passed to the client is how the test replays a lookup of
  // that revision.
  base::Context lookup = asked[0];  // carries revision 0
  EXPECT_FALSE(settings.Value("geo.auto"));
  client.Fail(false);

  // A lookup of the current revision may write once.
  ASSERT_THAT(p.RevClient().Country(lookup), IsOk());
  ASSERT_THAT(p.RevSettings().SetSetting("geo.auto", "first"), IsOk());
  EXPECT_EQ(settings.Value("geo.auto"), "first");
  // The write reports success yet changes nothing: a successful lookup grants one write, and
  // "first" used it.
  ASSERT_THAT(p.RevSettings().SetSetting("geo.auto", "again"), IsOk());
  EXPECT_EQ(settings.Value("geo.auto"), "first");  // no grant left

  // A lookup that finished before the settings changed loses its write.
  ASSERT_THAT(p.RevClient().Country(lookup), IsOk());
  // Raises the revision, which cancels the grant of the lookup just made.
  p.SettingsChanged();
  p.Wait();
  ASSERT_THAT(p.RevSettings().SetSetting("geo.auto", "late"), IsOk());
  EXPECT_EQ(settings.Value("geo.auto"), "first");
  // And the old revision's lookups are refused from now on.
  EXPECT_THAT(p.RevClient().Country(lookup), ErrorIs(ErrStaleRevision));
  // Other keys pass straight through.
  ASSERT_THAT(p.RevSettings().SetSetting("popular.language", "de"), IsOk());
  EXPECT_EQ(p.RevSettings().Setting("popular.language"), "de");
}

}  // namespace
}  // namespace sonavel::plugins::discover
