// The discover plugin's ports: locale facts, the geo lookups, the catalog
// rows and the published block.
#include "shell/wasmdiscover/ports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/queue.h"
#include "catalog/folder.h"
#include "catalog/reader.h"
#include "plugins/discover/fakes_test.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using plugins::discover::fakes::FixedClient;
using plugins::discover::fakes::FixedFacts;
using plugins::discover::fakes::KnownStations;
using plugins::discover::fakes::ListQuery;
using plugins::discover::fakes::MapSettings;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Turns a router refusal into "code/rule", such as "cancelled/geo". Any other error gives its
// plain text, so a wrong error type shows up in the failed comparison.
std::string routerCode(const base::Error& e) {
  const pluginrouter::Error* r = pluginrouter::AsError(e);
  return r ? r->Code + "/" + r->Rule : e.Text();
}

TEST(WasmPorts, LocaleFactsTakeOnlyValidManualChoices) {
  FixedFacts facts("fr_FR.UTF-8", "Europe/Paris", "fr_FR");
  struct Case {
    std::map<std::string, std::string> settings;
    std::string country, countrySource, language, languageSource;
  };
  // In order: no manual choice, two valid ones, two in the wrong letter case, and a country of the
  // right form that is not a known one. The last two must fall back to the system facts.
  const Case cases[] = {
      {{}, "FR", "system", "fr", "system"},
      {{{"popular.country", "DE"}, {"popular.language", "de"}}, "DE", "manual", "de", "manual"},
      {{{"popular.country", "de"}, {"popular.language", "DE"}}, "FR", "system", "fr", "system"},
      {{{"popular.country", "XX"}}, "FR", "system", "fr", "system"},
  };
  for (const Case& c : cases) {
    MapSettings settings;
    settings.values = c.settings;
    base::FakeClock clock;
    wasmLocale loc(&facts, &settings, &clock);
    // Not forced, yet it reads the facts, because a new port has no snapshot.
    loc.refresh(false);
    auto f = loc.Facts(kDiscoverPrincipal);
    EXPECT_EQ(f.Country, c.country);
    EXPECT_EQ(f.CountrySource, c.countrySource);
    EXPECT_EQ(f.Language, c.language);
    EXPECT_EQ(f.LanguageSource, c.languageSource);
    // The zone's countries do not depend on the manual choices, so all cases expect the same.
    EXPECT_EQ(f.ZoneCountries, geo::ZoneCountries("Europe/Paris"));
  }
}

TEST(WasmPorts, GeoAsksTheServiceOncePerRegionAndZone) {
  FixedFacts facts("", "Europe/Berlin", "en_US");
  MapSettings settings;
  base::FakeClock clock;
  wasmLocale loc(&facts, &settings, &clock);
  loc.refresh(true);
  FixedClient client("US");
  bool online = false;
  // The callback runs on the lookup's task; the queue hands the news to the test thread without a
  // sleep.
  base::Queue<int> answered{16};
  wasmGeo geo(
      loc, &settings, &client, [&] { return online; }, &clock,
      [&] { base::Ignore(answered.TryPush(1)); });

  // Offline: unavailable, and nothing is asked.
  for (int i = 0; i < 2; ++i) {
    auto r = geo.Country(kDiscoverPrincipal);
    ASSERT_FALSE(r);
    EXPECT_EQ(routerCode(r.error()), "dependency_unavailable/geo");
  }
  // Being offline must not use up the one lookup for this region and zone, or the online part
  // below could not start it.
  EXPECT_EQ(geo.lookups(), 0);

  online = true;
  for (int i = 0; i < 2; ++i) {
    auto r = geo.Country(kDiscoverPrincipal);
    // The second call either finds the lookup running or its answer cached.
    if (!r) {
      EXPECT_EQ(routerCode(r.error()), "dependency_unavailable/geo");
    }
  }
  // The timeout runs on the system clock, as the fake one does not move by itself. It only bounds
  // a hang; a normal run ends as soon as the callback fires.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 60s);
  ASSERT_THAT(answered.Pop(ctx), IsOk());
  cancel();
  // Two calls online, one lookup: the first left a pending entry or, by the second call, a stored
  // answer. The client's own count confirms that a single request went out.
  EXPECT_EQ(geo.lookups(), 1);
  EXPECT_EQ(client.Contexts().size(), 1u);
  auto r = geo.Country(kDiscoverPrincipal);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(*r, "US");
  // The lookup stored its answer in the settings, which is where the call above found "US".
  EXPECT_TRUE(settings.Value("geo.auto").has_value());

  geo.close();
  // A stored answer is served before the closed check, so it has to go for the "cancelled" refusal
  // to show.
  settings.values.clear();
  auto closed = geo.Country(kDiscoverPrincipal);
  ASSERT_FALSE(closed);
  EXPECT_EQ(routerCode(closed.error()), "cancelled/geo");
}

TEST(WasmPorts, CatalogRowsAreAliasedKnownValidAndLimited) {
  testing::TempDir dir;
  catalog::Store store(dir / "catalog");
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  auto cat = store.OpenActive();
  ASSERT_THAT(cat, IsOk());
  // Ids come from the real seed catalog because the port drops ids that do not validate. Six are
  // needed: five known stations and one old id.
  auto seed = (*cat)->Popular("FR", "fr", 6);
  ASSERT_THAT(seed, IsOk());
  ASSERT_GE(seed->size(), 6u);
  std::vector<std::string> ids;
  for (const auto& r : *seed) ids.push_back(r.ID);

  KnownStations stations;
  // ids[5] is left out on purpose: its row can pass only if the alias is resolved before the known
  // check.
  for (size_t i = 0; i < 5; ++i) stations.known.insert(ids[i]);
  // ids[5] is an old id of ids[0]: both in one answer keep only the first.
  stations.aliases = std::make_shared<std::unordered_map<std::string, std::string>>(
      std::unordered_map<std::string, std::string>{{ids[5], ids[0]}});
  ListQuery query;
  // The old id comes first, so the row kept for ids[0] is the aliased one and the plain ids[0]
  // after it is the duplicate. "st_bogus" is not a known station.
  query.rows = {{ids[5], 1}, {ids[0], 1}, {ids[1], 2}, {"st_bogus", 2},
                {ids[2], 2}, {ids[3], 3}, {ids[4], 4}};
  wasmUI ui(&stations, {});
  std::vector<diag::Event> events;
  wasmCatalog port(
      &query, &stations, &ui, [&](diag::Event e) { events.push_back(e); }, "");

  // Kept are ids[5] as ids[0], ids[1] and ids[2]; the duplicate and the unknown id do not count
  // towards the limit of 3. The empty revision given above reads as "0".
  auto three = port.Popular(kDiscoverPrincipal, "FR", "fr", 3);
  ASSERT_THAT(three, IsOk());
  EXPECT_EQ(three->Revision, "0");
  ASSERT_EQ(three->Rows.size(), 3u);
  EXPECT_EQ(three->Rows[0].ID, ids[0]);
  EXPECT_EQ(three->Rows[1].ID, ids[1]);
  EXPECT_EQ(three->Rows[2].ID, ids[2]);
  // Limit 0 means no cut: seven rows less the duplicate and the unknown id leave five.
  auto all = port.Popular(kDiscoverPrincipal, "FR", "fr", 0);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->Rows.size(), 5u);

  query.err = base::Error::New("catalog: closed");
  EXPECT_THAT(port.Popular(kDiscoverPrincipal, "FR", "fr", 3), ErrorIs(ErrPopularQueryFailed));
  // One event for the one failed query; the two good calls before it reported nothing.
  ASSERT_EQ(events.size(), 1u);
  // No query at all is a different error from a query that fails, and is tested with its own port.
  wasmCatalog none(nullptr, &stations, &ui, {}, "7");
  EXPECT_THAT(none.Popular(kDiscoverPrincipal, "FR", "fr", 3), ErrorIs(ErrNoCatalogSnapshot));
}

TEST(WasmPorts, PublishedBlockValues) {
  KnownStations stations;
  const std::string a = "st_1y2p0ij32e8e7", b = "st_b10xryltj7sl", c = "st_taken";
  stations.known = {a, b, c};
  // c is known and taken down at once, so only the takedown check can remove it.
  stations.down =
      std::make_shared<std::unordered_set<std::string>>(std::unordered_set<std::string>{c});
  int changed = 0;
  wasmUI ui(&stations, [&] { ++changed; });
  EXPECT_EQ(ui.DataType(kDiscoverPrincipal, "popular"), "discovery.state/1");
  EXPECT_EQ(ui.DataType(kDiscoverPrincipal, "other"), std::nullopt);

  // Builds the JSON a plugin would publish. The revision is text inside the block, which lets a
  // test pass one that is not a number.
  auto block = [&](std::string stationsJSON, std::string rev, std::string more = "") {
    return R"({"stations":)" + stationsJSON +
           R"(,"tier":1,"country":null,"language":"fr","source":"none","manualCountry":"auto",)"
           R"("manualLanguage":"fr","pending":false,"attribution":true,"revision":")" +
           rev + "\"" + more + "}";
  };
  const std::string three = R"([{"origin":"sonavel.catalog","id":")" + a +
                            R"("},{"origin":"sonavel.catalog","id":")" + b +
                            R"("},{"origin":"sonavel.catalog","id":")" + c + R"("}])";
  // Three refusals, one for each error: a revision with a letter in it, an unknown data id, and an
  // array where an object belongs. None may reach the listener, hence the zero below.
  EXPECT_THAT(ui.Publish(kDiscoverPrincipal, "popular", 1, block(three, "12a")),
              ErrorIs(ErrBadBlockRevision));
  EXPECT_THAT(ui.Publish(kDiscoverPrincipal, "other", 1, block(three, "12")),
              ErrorIs(ErrUnknownDataID));
  EXPECT_THAT(ui.Publish(kDiscoverPrincipal, "popular", 1, "[1]"), ErrorIs(ErrBadBlock));
  EXPECT_EQ(changed, 0);

  // Notes the tiers that the catalog port would leave. They differ from the block's own tier 1, so
  // the result shows which source was used.
  ui.noteTiers({{a, 3}, {b, 2}});
  ASSERT_THAT(ui.Publish(kDiscoverPrincipal, "popular", 1, block(three, "12")), IsOk());
  EXPECT_EQ(changed, 1);
  auto got = plugins::discover::ParseBlock(pluginhost::NewSnapshot(1, 0, ui.Values()));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Stations.size(), 2u);
  // One station was taken down: the smallest noted tier of the others.
  EXPECT_EQ(got->Tier, 2);
  // The JSON null, "none" and "auto" all come out as empty text, while the real choice "fr" passes
  // through.
  EXPECT_EQ(got->Country, "");
  EXPECT_EQ(got->Language, "fr");
  EXPECT_EQ(got->Source, "");
  EXPECT_EQ(got->ManualCountry, "");
  EXPECT_EQ(got->ManualLanguage, "fr");
  EXPECT_TRUE(got->Attribution);
  // 12 is the block's own revision; the 1 passed to Publish has no effect.
  EXPECT_EQ(ui.Values().at("popular.revision").Number, 12);

  // After reset: an empty block under the last revision.
  ui.reset();
  auto empty = plugins::discover::ParseBlock(pluginhost::NewSnapshot(1, 0, ui.Values()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Stations.empty());
}

}  // namespace
}  // namespace sonavel::shell
