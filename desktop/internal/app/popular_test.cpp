// The popular-stations block: locale settings, lookups as newest jobs and
// the rows the block shows.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"
#include "testing/matchers.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

// Checks how the app picks a country and language, runs the popular query with them and turns the
// answer into the block in its model. Each test sets the fake facts, library and query first, then
// starts lookups through the fixture and waits for the delivery count to rise before it reads the
// block. Lookups finish in the background, so reading without that wait would race with the
// result. The count runs on over the whole test and includes the lookup that starting triggers.
class Facts final : public geo::Facts {
 public:
  base::Result<std::string> Region() override { return std::string("DE"); }
  base::Result<std::string> TimeZone() override { return std::string("Europe/Berlin"); }
  // Language, region and encoding in one string; the lookup is expected to receive just "de" from
  // it.
  base::Result<std::string> UILanguage() override { return std::string("de_DE.UTF-8"); }
};

// Answers with the rows the test set; calls can be held.
class Query final : public PopularQuery, public CallGate {
 public:
  base::Result<std::vector<catalog::PopularStation>> Popular(std::string_view country,
                                                             std::string_view language,
                                                             int limit) override {
    // Declared outside the locked block because the copy must outlive the lock: the lock is
    // released before Pass, so a held call does not block Set, Fail or Asked in the test thread.
    std::vector<catalog::PopularStation> rows;
    {
      std::scoped_lock lock(mu_);
      asked_.push_back(std::string(country) + "/" + std::string(language) + "/" +
                       std::to_string(limit));
      rows = rows_;  // as set when asked
    }
    Pass();
    std::scoped_lock lock(mu_);
    // Read after the gate, unlike the rows, so an error set while a call is held still reaches
    // that call.
    if (err_) return err_;
    return rows;
  }
  void Set(std::vector<catalog::PopularStation> rows) {
    std::scoped_lock lock(mu_);
    rows_ = std::move(rows);
  }
  // Stays in force for every later call; Set does not clear it.
  void Fail(base::Error e) {
    std::scoped_lock lock(mu_);
    err_ = std::move(e);
  }
  std::vector<std::string> Asked() {
    std::scoped_lock lock(mu_);
    return asked_;
  }

 private:
  // Guards the three members below, which the test thread and running lookups share.
  std::mutex mu_;
  std::vector<catalog::PopularStation> rows_;
  base::Error err_;
  std::vector<std::string> asked_;
};

// Lists st 1 to st 20 in the app and leaves the popular block unstarted, so a test can prepare
// settings, rows or a repository before the first lookup. Identifiers above 20 therefore stand for
// stations the app does not list.
class Popular : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<catalog::Station> stations;
    for (int i = 1; i <= 20; ++i) stations.push_back(St(ID("st", i)));
    app_ = App::New(stations, std::make_shared<FullPlayer>());
    app_->SetLibrary(lib_);
  }
  void TearDown() override { app_->Quit(); }

  void Start() {
    app_->StartPopular({.Facts = &facts_,
                        .Online = [] { return false; },
                        .Query = query_,
                        .Changed = changed_.Func()});
  }
  // Waits until `n` results were delivered in all.
  void WaitDelivered(int n) { ASSERT_TRUE(changed_.Wait(n)) << changed_.Count(); }
  int Delivered() { return changed_.Count(); }
  // Builds query rows from (station number, tier) pairs: {3, 2} becomes station ID("st", 3) with
  // tier 2.
  static std::vector<catalog::PopularStation> Rows(std::vector<std::pair<int, int>> idTier) {
    std::vector<catalog::PopularStation> out;
    for (auto [n, tier] : idTier) out.push_back({ID("st", n), tier});
    return out;
  }
  std::vector<std::string> Shown() {
    std::vector<std::string> out;
    for (const auto& s : app_->Model().Popular.Stations) out.push_back(s.ID);
    return out;
  }

  // Handed to the app as a plain pointer. Declared before app_, so it is destroyed after it.
  Facts facts_;
  std::shared_ptr<Query> query_ = std::make_shared<Query>();
  std::shared_ptr<FakeLibrary> lib_ = std::make_shared<FakeLibrary>();
  std::unique_ptr<App> app_;
  Notices changed_;
};

// Without a start the settings are still written and read back as the manual choice, but the
// refresh neither asks the query nor leaves the block pending.
TEST_F(Popular, NotStartedOnlyStoresSettings) {
  ASSERT_THAT(app_->SetPopularLocale("DE", "de"), IsOk());
  app_->RefreshPopular();
  EXPECT_THAT(lib_->writes, ElementsAre("set popular.country=DE", "set popular.language=de"));
  PopularBlock b = app_->Model().Popular;
  EXPECT_FALSE(b.Pending);
  EXPECT_TRUE(b.Stations.empty());
  EXPECT_EQ(b.ManualCountry, "DE");
  EXPECT_THAT(query_->Asked(), IsEmpty());
}

TEST_F(Popular, ManualLocaleIsStoredAndLookedUp) {
  query_->Set(Rows({{1, 1}}));
  Start();
  WaitDelivered(1);
  PopularBlock b = app_->Model().Popular;
  EXPECT_EQ(b.Source, "os");
  EXPECT_EQ(b.Country, "DE");
  EXPECT_EQ(b.Language, "de");
  EXPECT_EQ(app_->PopularLocaleInfo().LanguageSource, "system");

  ASSERT_THAT(app_->SetPopularLocale("AT", "en"), IsOk());
  WaitDelivered(2);
  b = app_->Model().Popular;
  EXPECT_EQ(b.Source, "manual");
  EXPECT_EQ(b.Country, "AT");
  EXPECT_EQ(b.ManualCountry, "AT");
  EXPECT_EQ(b.ManualLanguage, "en");
  // The query is asked for 20 rows although the block shows at most ten, so up to ten unusable
  // rows can be skipped and the block still fills.
  EXPECT_THAT(query_->Asked(), ElementsAre("DE/de/20", "AT/en/20"));
  PopularLocaleInfo info = app_->PopularLocaleInfo();
  EXPECT_EQ(info.CountrySource, "manual");
  EXPECT_EQ(info.LanguageSource, "manual");
}

// Going back to auto drops geo.auto if a manual country was stored before. The first call finds
// none and keeps it; the later one follows "DE" and deletes it after the two locale keys.
TEST_F(Popular, AutoDeletesTheKeysAndGeoAutoOnlyAfterAManualCountry) {
  lib_->settings["geo.auto"] = "{}";
  ASSERT_THAT(app_->SetPopularLocale("auto", "auto"), IsOk());
  EXPECT_THAT(lib_->writes, ElementsAre("delete popular.country", "delete popular.language"));
  EXPECT_TRUE(lib_->settings.contains("geo.auto"));

  lib_->writes.clear();
  ASSERT_THAT(app_->SetPopularLocale("DE", "auto"), IsOk());
  ASSERT_THAT(app_->SetPopularLocale("auto", "auto"), IsOk());
  EXPECT_THAT(lib_->writes,
              ElementsAre("set popular.country=DE", "delete popular.language",
                          "delete popular.country", "delete popular.language", "delete geo.auto"));
  EXPECT_FALSE(lib_->settings.contains("geo.auto"));
}

TEST_F(Popular, InvalidLocalesAndFailingWrites) {
  for (auto [c, l] :
       {std::pair{"ZZ", "de"}, {"de", "de"}, {"DE", "DEU"}, {"", "de"}, {"DE", "d"}}) {
    EXPECT_THAT(app_->SetPopularLocale(c, l), ErrorIs(ErrInvalidPopularLocale)) << c << l;
  }
  // Both values are checked before either is written: the valid "de" next to "ZZ" is not stored.
  EXPECT_THAT(lib_->writes, IsEmpty());

  testfakes::EventRecorder events;
  Start();
  WaitDelivered(1);
  lib_->failWrites = true;
  EXPECT_THAT(app_->SetPopularLocale("FR", "fr"),
              testing::ErrorHasText("app: store popular.country: library: disk full"));
  EXPECT_EQ(app_->Model().Popular.ManualCountry, "");
  EXPECT_THAT(events.Errors(), ElementsAre("library: internal: library: disk full"));
  EXPECT_EQ(query_->Asked().size(), 1u);  // no lookup
}

// The best tier is the lowest number among the stations shown, and rows keep the query's order. In
// the last case st 7 has tier 1 and sets the block's tier, yet stays seventh; st 11 and st 12 fall
// past the limit of ten.
TEST_F(Popular, BlockShowsUpToTenListedStationsWithTheBestTier) {
  struct Case {
    std::vector<std::pair<int, int>> rows;
    std::vector<int> shown;
    int tier;
  } cases[] = {
      {{{3, 2}, {99, 1}, {4, 3}}, {3, 4}, 2},  // st 99 is not listed: skipped, tier not counted
      {{{5, 4}, {6, 4}}, {5, 6}, 4},
      {{}, {}, 0},
      {{{1, 3},
        {2, 3},
        {3, 3},
        {4, 3},
        {5, 3},
        {6, 3},
        {7, 1},
        {8, 3},
        {9, 3},
        {10, 3},
        {11, 2},
        {12, 3}},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       1},
  };
  // Start delivers once for the still empty rows, so the four cases wait for deliveries 2 to 5 and
  // the takedown check for 6.
  int delivered = 0;
  Start();
  WaitDelivered(++delivered);
  for (const Case& c : cases) {
    query_->Set(Rows(c.rows));
    app_->RefreshPopular();
    WaitDelivered(++delivered);
    std::vector<std::string> want;
    for (int n : c.shown) want.push_back(ID("st", n));
    EXPECT_EQ(Shown(), want);
    PopularBlock b = app_->Model().Popular;
    EXPECT_EQ(b.Tier, c.tier);
    EXPECT_EQ(b.Header, c.tier);
  }
  // A taken-down row is left out.
  query_->Set(Rows({{1, 1}, {2, 1}}));
  app_->SetTakedown({{ID("st", 1), true}});
  app_->RefreshPopular();
  WaitDelivered(++delivered);
  EXPECT_THAT(Shown(), ElementsAre(ID("st", 2)));
}

TEST_F(Popular, OnlyTheNewestLookupDelivers) {
  Start();
  WaitDelivered(1);
  query_->Set(Rows({{1, 1}}));
  query_->Hold(2);  // the next lookup waits in the query
  app_->RefreshPopular();
  // Rows are copied before the gate, so once call 2 waits there it already holds st 1. Changing
  // the rows earlier could give it st 2 and the test would no longer tell the two lookups apart.
  ASSERT_TRUE(query_->WaitCalls(2));
  EXPECT_TRUE(app_->Model().Popular.Pending);
  query_->Set(Rows({{2, 1}}));
  query_->Hold(2);  // the first waits on, the second answers
  app_->RefreshPopular();
  WaitDelivered(2);
  EXPECT_FALSE(app_->Model().Popular.Pending);
  EXPECT_THAT(Shown(), ElementsAre(ID("st", 2)));
  query_->Release();  // the superseded lookup finishes; its result is dropped
  app_->Quit();
  // One delivery from Start and one from the second refresh; a late one from the held lookup would
  // make three and bring st 1 back.
  EXPECT_EQ(Delivered(), 2);
  EXPECT_THAT(Shown(), ElementsAre(ID("st", 2)));
}

// A failed query still delivers, so waiting ends, and the locale found beforehand stays in the
// block.
TEST_F(Popular, AFailingQueryLeavesNoRowsButTheLocale) {
  testfakes::EventRecorder events;
  query_->Fail(base::Error::New("catalog: popular: disk I/O error"));
  Start();
  WaitDelivered(1);
  PopularBlock b = app_->Model().Popular;
  EXPECT_TRUE(b.Stations.empty());
  EXPECT_EQ(b.Country, "DE");
  EXPECT_EQ(b.Source, "os");
  // The reported event carries a general text, not the query's own error message.
  EXPECT_THAT(events.Errors(), ElementsAre("catalog: internal: popular query failed"));
}

TEST_F(Popular, RowsAreLoadedFromTheCatalogAndPinnedByThePluginView) {
  auto reader = std::make_shared<FakeReader>(std::vector{St(ID("st", 50)), St(ID("st", 51))});
  app_->SetRepository(reader, {{ID("st", 40), ID("st", 51)}}, {});
  query_->Set(Rows({{50, 2}, {40, 1}}));  // st 40 is a former identifier of st 51
  Start();
  WaitDelivered(1);
  EXPECT_THAT(Shown(), ElementsAre(ID("st", 50)));  // rows come in with the lookup;
  // the alias target arrives only once something loads it.
  EXPECT_TRUE(app_->PopularStations().Has(ID("st", 51)));
  // No new lookup ran: loading st 51 through Has is enough for the row of st 40 to appear under
  // its current identifier, and its tier 1 now replaces tier 2 as the best.
  EXPECT_THAT(Shown(), ElementsAre(ID("st", 50), ID("st", 51)));
  EXPECT_EQ(app_->Model().Popular.Tier, 1);
  EXPECT_FALSE(app_->PopularStations().Has(ID("st", 77)));
  EXPECT_EQ(app_->PopularStations().Aliases()->at(ID("st", 40)), ID("st", 51));
}

// UTC belongs to no country, so the zone cannot stand in for the region; a result is delivered all
// the same.
TEST_F(Popular, LocaleInfoWithoutACountry) {
  class NoFacts final : public geo::Facts {
   public:
    base::Result<std::string> Region() override { return std::string(); }
    base::Result<std::string> TimeZone() override { return std::string("UTC"); }
    base::Result<std::string> UILanguage() override { return std::string(); }
  } none;
  app_->StartPopular({.Facts = &none, .Query = query_, .Changed = changed_.Func()});
  WaitDelivered(1);
  PopularLocaleInfo info = app_->PopularLocaleInfo();
  EXPECT_EQ(info.Country, "");
  EXPECT_EQ(info.CountrySource, "");
  EXPECT_EQ(app_->Model().Popular.Source, "");
}

}  // namespace
}  // namespace sonavel::app
