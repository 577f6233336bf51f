// The popular block over the real seed catalog's Popular and a geo Resolver
// over fixed facts: which tier, country and source the block shows for a
// manual choice, the desktop's region, a time zone of one country and the
// server's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/folder.h"
#include "catalog/reader.h"
#include "plugins/discover/discover.h"
#include "plugins/discover/fakes_test.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::plugins::discover {
namespace {

using ::sonavel::testing::IsOk;

class CatalogQuery final : public Query {
 public:
  explicit CatalogQuery(std::shared_ptr<catalog::Catalog> c) : c_(std::move(c)) {}
  base::Result<std::vector<logic::Row>> Popular(std::string_view country, std::string_view language,
                                                int limit) override {
    SONAVEL_ASSIGN_OR_RETURN(auto rows, c_->Popular(country, language, limit));
    std::vector<logic::Row> out;
    for (const auto& r : rows) out.push_back({r.ID, r.Tier});
    return out;
  }

 private:
  std::shared_ptr<catalog::Catalog> c_;
};

TEST(DiscoverCatalogTest, TierCountryAndSourceForEachWayToACountry) {
  testing::TempDir dir;
  catalog::Store store(dir / "catalog");
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  auto cat = store.OpenActive();
  ASSERT_THAT(cat, IsOk());
  CatalogQuery query(*cat);

  ASSERT_EQ(geo::ZoneCountries("America/Sao_Paulo"), std::vector<std::string>{"BR"});
  ASSERT_GT(geo::ZoneCountries("Europe/Berlin").size(), 1u);

  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string region, zone, uiLanguage;
    std::string server;  // the country lookup's answer
    std::string country, language, source;
    bool attribution;
  };
  const std::vector<Case> cases = {
      {"manual",
       {{"popular.country", "DE"}, {"popular.language", "de"}},
       "FR",
       "Europe/Paris",
       "fr",
       "US",
       "DE",
       "de",
       "manual",
       false},
      {"system", {}, "FR", "Europe/Paris", "fr_FR.UTF-8", "US", "FR", "fr", "os", false},
      {"time zone", {}, "", "America/Sao_Paulo", "pt_BR", "US", "BR", "pt", "timezone", false},
      {"server", {}, "", "Europe/Berlin", "en_US", "US", "US", "en", "server", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::MapSettings settings;
    settings.values = c.settings;
    fakes::FixedFacts facts(c.region, c.zone, c.uiLanguage);
    fakes::FixedClient client(c.server);
    base::FakeClock clock;
    Plugin p({.Facts = &facts,
              .Client = &client,
              .Online = [] { return true; },
              .Query = &query,
              .Settings = &settings,
              .Now = &clock});
    ASSERT_THAT(p.Start(base::Context::Background()), IsOk());
    p.Wait();
    Block b = p.Snapshot();
    EXPECT_EQ(b.Country, c.country);
    EXPECT_EQ(b.Language, c.language);
    EXPECT_EQ(b.Source, c.source);
    EXPECT_EQ(b.Attribution, c.attribution);
    // The seed holds stations of each country in its language: the best tier.
    EXPECT_EQ(b.Tier, 1);
    EXPECT_EQ(b.Header, HeaderCountryLanguage);
    ASSERT_EQ(b.Stations.size(), 10u);
    auto rows = (*cat)->Popular(c.country, c.language, 20);
    ASSERT_THAT(rows, IsOk());
    EXPECT_EQ(b.Stations.front().ID, rows->front().ID);
    // Only the server's answer is cached, and only by a lookup of this revision.
    EXPECT_EQ(settings.Value("geo.auto").has_value(), c.source == "server");
    EXPECT_EQ(client.Contexts().size(), c.source == "server" ? 1u : 0u);

    std::optional<Block> parsed = ParseBlock(pluginhost::NewSnapshot(1, 0, p.Values()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, b);
  }
}

}  // namespace
}  // namespace sonavel::plugins::discover
