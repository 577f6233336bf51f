// The local composition: the cleaning tables, the podcast candidates, and
// buildLocal with the seed catalog's stations and the fake service's
// podcast directory.
#include "discoverfeed/local.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discoverfeed/provider.h"
#include "discoverfeed/test_util.h"
#include "testing/matchers.h"

namespace sonavel::discoverfeed {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace api = podcasts::api;
namespace fake = tools::fakeservice;
using testutil::FakeCandidates;
using testutil::SeedStations;

// Each row runs through all three functions. The underscore cuts like the hyphen, after the trim;
// in "-en" the separator stands first, so nothing is cut and the left-over hyphen makes cleanLang
// refuse the text. "pt-BR" gives no country, because cleanCountry takes the whole text and does
// not look for a region in it.
TEST(CleanTextTest, Table) {
  struct Case {
    std::string in, primary, lang, country;
  } cases[] = {
      {"pt-BR", "pt", "pt", ""}, {" pt_br ", "pt", "pt", ""}, {"Portuguese", "portuguese", "", ""},
      {"-en", "-en", "", ""},    {" de ", "de", "de", "DE"},  {"fil", "fil", "fil", ""},
      {"", "", "", ""},          {"u1", "u1", "", ""},        {"ru-RU", "ru", "ru", ""},
  };
  for (const Case& c : cases) {
    // The input is attached to a failure message, since the three checks alone would not tell
    // which row failed.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(primaryLang(c.in), c.primary);
    EXPECT_EQ(cleanLang(c.in), c.lang);
    EXPECT_EQ(cleanCountry(c.in), c.country);
  }
}

// Eight stations go in and two come out. The others fall in turn to a leading zero in the
// identifier, an empty name, a repeated identifier, a popularity of -1, a wrong prefix and 14
// characters after the prefix. The first "st_1a" wins over the later one, and popularity 0 is
// still accepted.
TEST(CleanStationsTest, Table) {
  const std::set<std::string> known{"rock", "jazz"};
  std::vector<dc::Station> in = {
      {.ID = "st_1a", .Name = "Kept", .Genres = {"rock", "polka", "jazz"}, .Language = "pt-BR"},
      {.ID = "st_0a", .Name = "Leading zero"},
      {.ID = "st_2", .Name = ""},
      {.ID = "st_1a", .Name = "Again"},
      {.ID = "st_3", .Name = "Negative", .Popularity = -1},
      {.ID = "xx_4", .Name = "No prefix"},
      {.ID = "st_4", .Name = "Zero popularity", .Popularity = 0},
      {.ID = "st_" + std::string(14, 'a'), .Name = "Too long"},
  };
  std::vector<dc::Station> out = cleanStations(in, known);
  // Fatal, because the checks below read out[0] and out[1].
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].ID, "st_1a");
  EXPECT_EQ(out[0].Name, "Kept");
  // "polka" is not in the known set and drops out alone; the station stays and its other genres
  // keep their order.
  EXPECT_THAT(out[0].Genres, ElementsAre("rock", "jazz"));
  EXPECT_EQ(out[0].Language, "pt");
  EXPECT_EQ(out[1].ID, "st_4");
}

// Only the form of each entry is checked, so the catalog can gain genres without a change here.
TEST(GenreListTest, TheCatalogsDictionaryInItsOrder) {
  std::vector<dc::Genre> g = genreList();
  // An empty dictionary would pass the loop below without a single check.
  ASSERT_FALSE(g.empty());
  for (const dc::Genre& x : g) {
    EXPECT_TRUE(patterns().genreKey.FullMatch(x.ID)) << x.ID;
    EXPECT_TRUE(x.Names.contains("en")) << x.ID;
    EXPECT_TRUE(x.Names.contains("ru")) << x.ID;
  }
}

// Filling works field by field: a value that is present stays, a missing one is looked up by
// identifier, and an unknown identifier leaves the entry as it was.
TEST(EnrichTest, FillsWhatIsMissingFromStationsAndShows) {
  std::map<std::string, dc::Station> stations{
      {"st_1", {.ID = "st_1", .Genres = {"rock"}, .Language = "de"}}};
  std::map<std::string, ShowMeta> meta{{"show1", {.Cats = {"3", "7"}, .Lang = "fr"}}};
  dc::Signals s;
  // Three station listens cover the three cases: nothing known but the identifier, genres of its
  // own, and a station missing from the map. The genre listen is there to show that it passes
  // through.
  s.Days.push_back({.Day = "2025-03-01",
                    .Stations = {{.ID = "st_1", .Seconds = 60},
                                 {.ID = "st_1", .Seconds = 5, .Genres = {"jazz"}},
                                 {.ID = "st_9", .Seconds = 7}},
                    .Genres = {{.ID = "pop", .Seconds = 3}},
                    .Episodes = {{.ShowKey = "show1", .Seconds = 30}}});
  s.Favorites = {{.ID = "st_1"}};
  // The language is set and the genres are not, so the result must mix "en" from the signal with
  // "rock" from the station, whose own language is "de".
  s.LastStation = dc::StationRef{.ID = "st_1", .Language = "en"};
  // An episode entry carries the key of its show, which is how its categories are found in the
  // show map. The station entry must get none.
  s.Continue = {{.Kind = "episode", .Key = "show1"}, {.Kind = "station", .Key = "st_1"}};
  s.Follows = {{.Key = "show1"}};
  s.Bookmarks = {{.Key = "other"}};
  dc::Signals e = enrich(stations, meta, s);
  const auto& d = e.Days[0];
  EXPECT_THAT(d.Stations[0].Genres, ElementsAre("rock"));
  EXPECT_EQ(d.Stations[0].Language, "de");
  EXPECT_THAT(d.Stations[1].Genres, ElementsAre("jazz"));
  EXPECT_THAT(d.Stations[2].Genres, IsEmpty());
  EXPECT_EQ(d.Genres[0].ID, "pop");
  EXPECT_THAT(d.Episodes[0].Categories, ElementsAre("3", "7"));
  EXPECT_EQ(d.Episodes[0].Language, "fr");
  EXPECT_THAT(e.Favorites[0].Genres, ElementsAre("rock"));
  EXPECT_THAT(e.LastStation->Genres, ElementsAre("rock"));
  EXPECT_EQ(e.LastStation->Language, "en");
  EXPECT_THAT(e.Continue[0].Categories, ElementsAre("3", "7"));
  EXPECT_THAT(e.Continue[1].Categories, IsEmpty());
  EXPECT_EQ(e.Follows[0].Language, "fr");
  EXPECT_THAT(e.Bookmarks[0].Categories, IsEmpty());
  // The input is not changed.
  EXPECT_THAT(s.Days[0].Stations[0].Genres, IsEmpty());
}

// Reduces a plan to its category numbers, so that a whole plan can be compared in one line.
std::vector<int> cats(const std::vector<TrendList>& lists) {
  std::vector<int> out;
  for (const TrendList& l : lists) out.push_back(l.Cat);
  return out;
}

TEST(TrendPlanTest, Table) {
  dc::Profile p;
  // "x" is no number and "0" is not above 0; neither uses up one of the four places. "9" would be
  // the fifth usable category and is left out.
  for (const char* id : {"12", "x", "0", "7", "3", "5", "9"}) p.Categories.push_back({.ID = id});
  // The build's language wins; the categories asked are 12, 7, 3, 5.
  std::vector<TrendList> l = trendPlan("de", p);
  EXPECT_THAT(cats(l), ElementsAre(0, 12, 7, 3, 5));
  for (const TrendList& t : l) EXPECT_EQ(t.Lang, "de");
  // Without a language: the profile's, at most three; else any.
  p.Categories = {{.ID = "4"}};
  p.Languages = {{.ID = "en"}, {.ID = "ru"}, {.ID = "de"}, {.ID = "fr"}};
  l = trendPlan("", p);
  // Three languages times two categories (0 and 4) give six lists, grouped by language: en at 0
  // and 1, ru at 2 and 3, de at 4 and 5. The fourth language, "fr", is cut.
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0].Lang, "en");
  EXPECT_EQ(l[2].Lang, "ru");
  EXPECT_EQ(l[5].Lang, "de");
  EXPECT_THAT(cats(l), ElementsAre(0, 4, 0, 4, 0, 4));
  // Even an empty profile asks for one list, so a new listener still gets shows.
  l = trendPlan("", dc::Profile{});
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].Lang, "");
  EXPECT_EQ(l[0].Cat, 0);
}

// Title and addresses are built from the key, so a test can tell from the key alone what a merged
// show must contain.
api::Show show(std::string key, std::vector<std::string> categories = {}, std::string lang = "") {
  return {.ShowKey = key,
          .Title = "Title " + key,
          .Author = "A",
          .FeedURL = "https://feeds.example/" + key,
          .ArtworkURL = "https://art.example/" + key,
          .Language = std::move(lang),
          .Categories = std::move(categories)};
}

// Show "d" is the main case: it stands in two lists, with its own language in one and an unknown
// category name in the other. Show "e" has two category names in mixed case and no language from
// anywhere.
TEST(MergeShowsTest, Table) {
  std::vector<api::Category> dir{{.ID = 3, .Name = "News"}, {.ID = 12, .Name = "Comedy"}};
  std::vector<TrendList> lists{
      {.Lang = "de",
       .Cat = 0,
       .Shows = {show("a"), show("b"), show("c"), show("d", {"news"}, "en-US")}},
      {.Lang = "de", .Cat = 12, .Shows = {show("d", {"Unknown"})}},
      {.Lang = "", .Cat = 0, .Shows = {show("e", {"COMEDY", "news"})}},
  };
  std::map<std::string, ShowMeta> meta;
  std::vector<dc::Show> out = mergeShows(lists, dir, meta);
  ASSERT_EQ(out.size(), 5u);
  // d: positions 3 and 0, so trend 100, and both lists' categories.
  const dc::Show& d = out[3];
  EXPECT_EQ(d.Key, "d");
  EXPECT_EQ(d.Trend, 100);
  // "3" comes from the name "news" and "12" from the second list's category. The order is numeric;
  // sorted as text, "12" would come first.
  EXPECT_THAT(d.Categories, ElementsAre("3", "12"));
  EXPECT_EQ(d.Language, "en");
  EXPECT_EQ(d.Name, "Title d");
  EXPECT_EQ(d.FeedURL, "https://feeds.example/d");
  EXPECT_EQ(out[1].Trend, 99);
  EXPECT_EQ(out[1].Language, "de");  // the list's when the show has none
  EXPECT_THAT(out[1].Categories, IsEmpty());
  // The show names Comedy (12) before News (3), so this also proves the sorting. The list's
  // category 0 adds nothing.
  EXPECT_THAT(out[4].Categories, ElementsAre("3", "12"));
  EXPECT_EQ(out[4].Language, "");
  EXPECT_EQ(meta.size(), 5u);
  EXPECT_EQ(meta.at("d"), (ShowMeta{.Cats = {"3", "12"}, .Lang = "en"}));
}

// Of six references two survive. The rest are a repeated key, a show that is not a candidate, an
// empty name and a missing feed address.
TEST(EpisodeCandidatesTest, Table) {
  std::vector<dc::Show> shows{{.Key = "s1",
                               .Name = "Show 1",
                               .ArtworkURL = "https://art/s1",
                               .Categories = {"3"},
                               .Language = "de",
                               .Trend = 97}};
  std::vector<EpisodeRef> refs{
      {.Key = "e1", .ShowKey = "s1", .Name = "One", .FeedURL = "https://f", .DurationSeconds = 60},
      {.Key = "e1", .ShowKey = "s1", .Name = "Again", .FeedURL = "https://f"},
      {.Key = "e2", .ShowKey = "other", .Name = "Other", .FeedURL = "https://f"},
      {.Key = "e3", .ShowKey = "s1", .Name = "", .FeedURL = "https://f"},
      {.Key = "e4", .ShowKey = "s1", .Name = "No feed"},
      {.Key = "e5",
       .ShowKey = "s1",
       .Name = "Own",
       .ShowName = "Own show",
       .ArtworkURL = "https://art/e5",
       .FeedURL = "https://f"},
  };
  std::vector<dc::Episode> out = episodeCandidates(refs, shows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Key, "e1");
  // "e1" has no show name or art of its own and takes the show's, while "e5" below keeps both of
  // its own.
  EXPECT_EQ(out[0].ShowName, "Show 1");
  EXPECT_EQ(out[0].ArtworkURL, "https://art/s1");
  EXPECT_THAT(out[0].Categories, ElementsAre("3"));
  EXPECT_EQ(out[0].Language, "de");
  EXPECT_EQ(out[0].Trend, 97);
  EXPECT_EQ(out[0].DurationSeconds, 60);
  EXPECT_EQ(out[1].ShowName, "Own show");
  EXPECT_EQ(out[1].ArtworkURL, "https://art/e5");
}

// ---- buildLocal ----

class PodcastPort : public Podcasts {
 public:
  // Passes the provider's podcast calls on to a real directory client and counts them, so that a
  // test can check how many a build makes.
  explicit PodcastPort(std::shared_ptr<api::Client> c) : c_(std::move(c)) {}
  // Atomic because the provider makes these calls from several threads at once.
  std::atomic<int> calls{0};
  base::Result<std::vector<api::Category>> Categories(const base::Context& ctx) override {
    ++calls;
    return c_->Categories(ctx);
  }
  base::Result<std::vector<api::Show>> Trending(const base::Context& ctx, std::string_view language,
                                                int category, int limit) override {
    ++calls;
    return c_->Trending(ctx, language, category, limit);
  }

 private:
  std::shared_ptr<api::Client> c_;
};

// The fixed install identifier and day give the same day seed on every run, which lets feeds be
// compared with each other. Personalisation is left at its default, and tests that need it off say
// so.
LocalInput input() {
  return {.Day = "2025-03-01",
          .InstallID = std::string(32, 'a'),
          .Locale = "en",
          .Country = "DE",
          .CountryName = "Germany",
          .Lang = ""};
}

// One hour on the day before the feed's day. The station comes from the seed catalog, so its
// genres can be filled in from the candidates and reach the profile.
dc::Signals someListening() {
  dc::Signals s;
  const dc::Station& st = SeedStations().at(0);
  s.Days.push_back({.Day = "2025-02-28", .Stations = {{.ID = st.ID, .Seconds = 3600}}});
  return s;
}

// With personalisation off, listening signals must leave no trace in the feed. The page is then
// composed a second time by hand, to pin down exactly what buildLocal hands to the composer.
TEST(BuildLocalTest, PersonalisationOffUsesTheEmptyProfile) {
  auto cands = std::make_shared<FakeCandidates>();
  ASSERT_FALSE(cands->stations.empty());
  auto p = Provider::New({.Candidates = cands});
  LocalInput off = input();
  off.Personalize = false;
  LocalInput offWithSignals = off;
  offWithSignals.Signals = someListening();
  auto a = p->buildLocal(base::Context::Background(), off);
  auto b = p->buildLocal(base::Context::Background(), offWithSignals);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->Feed, b->Feed);
  EXPECT_EQ(a->Feed.Day, "2025-03-01");
  EXPECT_FALSE(a->Feed.Shelves.empty());
  // The same composer with the empty profile of version 1 for the day.
  dc::ComposeInput ci;
  ci.Profile.AlgorithmVersion = 1;
  ci.Profile.Day = "2025-03-01";
  std::set<std::string> ids;
  for (const auto& g : genreList()) ids.insert(g.ID);
  ci.Candidates.Stations = cleanStations(cands->stations, ids);
  ci.Candidates.Genres = genreList();
  ci.DaySeed = dc::Seed(off.InstallID, off.Day, 1);
  // Has to equal kPageSize in provider.cpp, or the two feeds differ.
  ci.PageSize = 8;
  ci.Locale = "en";
  ci.Country = "DE";
  ci.CountryName = "Germany";
  ci.Personalize = false;
  ci.ColdGenres = dc::DefaultColdGenres();
  auto direct = dc::ComposeFeed({}, ci);
  ASSERT_THAT(direct, IsOk());
  EXPECT_EQ(a->Feed, *direct);
  // Personalised, the listening changes the page.
  LocalInput on = input();
  // The counterpart to the checks above: the same signals do change the page once personalisation
  // is on, so their equality was not due to signals without effect.
  on.Signals = someListening();
  auto c = p->buildLocal(base::Context::Background(), on);
  ASSERT_THAT(c, IsOk());
  EXPECT_NE(c->Feed, a->Feed);
}

// Two ways to fail: the candidate source returns an error, and there is no candidate source at
// all. Stations are the one input a local build cannot do without.
TEST(BuildLocalTest, ErrorsEndTheBuild) {
  auto cands = std::make_shared<FakeCandidates>();
  cands->fail = true;
  auto p = Provider::New({.Candidates = cands});
  EXPECT_FALSE(p->buildLocal(base::Context::Background(), input()).has_value());
  auto none = Provider::New({});
  EXPECT_THAT(none->buildLocal(base::Context::Background(), input()),
              ::sonavel::testing::ErrorIs(ErrNoCandidates));
}

// Without a podcast port the first composition is already the final one, so an interim feed would
// only show the same page twice. No episodes are asked for either, as there are no shows.
TEST(BuildLocalTest, NoPodcastPortMeansOneCompositionAndNoInterim) {
  auto cands = std::make_shared<FakeCandidates>();
  auto p = Provider::New({.Candidates = cands});
  int interim = 0;
  LocalInput in = input();
  in.Interim = [&](const dc::Feed&) { ++interim; };
  auto r = p->buildLocal(base::Context::Background(), in);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(interim, 0);
  EXPECT_TRUE(r->Meta.empty());
  EXPECT_EQ(cands->episodeCalls, 0);
  for (const dc::Shelf& s : r->Feed.Shelves) {
    for (const dc::Item& i : s.Items) {
      EXPECT_NE(i.Kind, "show");
      EXPECT_NE(i.Kind, "episode");
    }
  }
}

class DirectoryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use svc_ and port_
  // without a check.
  void SetUp() override {
    auto started = fake::FakeService::Start();
    ASSERT_THAT(started, IsOk());
    svc_ = std::move(*started);
    auto c = api::NewClient(svc_->Origin(), svc_->Transport(), "Sonavel/1 (+https://x.example)");
    ASSERT_THAT(c, IsOk());
    port_ = std::make_shared<PodcastPort>(*c);
  }
  // Declared before port_ and therefore destroyed after it, since the port's client works through
  // this service's transport.
  std::unique_ptr<fake::FakeService> svc_;
  std::shared_ptr<PodcastPort> port_;
};

// The interim feed must come exactly once and hold no shows; the final feed must hold some.
TEST_F(DirectoryTest, TheDirectorysShowsBecomeCandidatesAfterAnInterimFeed) {
  auto cands = std::make_shared<FakeCandidates>();
  auto p = Provider::New({.Candidates = cands, .Podcasts = port_});
  std::vector<dc::Feed> interim;
  LocalInput in = input();
  in.Interim = [&](const dc::Feed& f) { interim.push_back(f); };
  auto r = p->buildLocal(base::Context::Background(), in);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(interim.size(), 1u);
  // One trending list (any language, all categories) and the categories.
  EXPECT_EQ(port_->calls, 2);
  EXPECT_EQ(svc_->Requests("podcasts.trending").size(), 1u);
  EXPECT_FALSE(r->Meta.empty());
  EXPECT_EQ(cands->episodeCalls, 1);
  bool podcasts = false;
  for (const dc::Shelf& s : r->Feed.Shelves) {
    for (const dc::Item& i : s.Items) podcasts |= i.Kind == "show";
  }
  EXPECT_TRUE(podcasts);
  for (const dc::Shelf& s : interim[0].Shelves) {
    for (const dc::Item& i : s.Items) EXPECT_NE(i.Kind, "show");
  }
}

// Both directory endpoints are stalled, so only the timeout of one second can end the calls. No
// clock is configured, so the test really waits that second.
TEST_F(DirectoryTest, APodcastTimeoutCutsSlowDirectoryCallsAndTheBuildGoesOn) {
  ASSERT_THAT(svc_->Fail("podcasts.trending", fake::Fault::Stall(0)), IsOk());
  ASSERT_THAT(svc_->Fail("podcasts.categories", fake::Fault::Stall(0)), IsOk());
  auto cands = std::make_shared<FakeCandidates>();
  auto p = Provider::New(
      {.Candidates = cands, .Podcasts = port_, .PodcastTimeout = std::chrono::seconds(1)});
  auto r = p->buildLocal(base::Context::Background(), input());
  // Lets the stalled requests go once the build has returned.
  svc_->Release();
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->Meta.empty());
  // No list arrived, so there are no candidate shows, and the episode request is skipped.
  EXPECT_EQ(cands->episodeCalls, 0);
  EXPECT_FALSE(r->Feed.Shelves.empty());
}

}  // namespace
}  // namespace sonavel::discoverfeed
