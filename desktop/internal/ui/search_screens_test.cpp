// The search screens headless: the shell's station search (one search per
// key, older answers dropped, the deadline on the frame clock, the request
// each filter makes), the results list with genre rows and windowed rows,
// the scope switch, the filter chips and pickers, and the podcast search's
// rest before it asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "catalog/genres.h"
#include "ui/discover.h"
#include "ui/discover_shelves.h"
#include "ui/podtext.h"
#include "ui/search_filters.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A station search the test answers by hand: every call waits until the
// test releases it (or its context ends) and answers the stations whose
// name holds the text.
struct ScriptedSearch {
  struct call {
    SearchQuery q;
    base::Context ctx;
    bool released = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<call>> calls;
  std::vector<catalog::Station> stations;
  std::vector<SearchHit> extra;  // answered before the stations
  bool matchAll = false;         // every station answers, whatever the text
  int answered = 0;              // redraws asked for by stored answers
  bool hooksGone = false;        // no copy of the hook is left

  // Searches may outlive the test's rig: they hold the script itself. The
  // last copy of the hook (the panel's, or a search task's once the task
  // has finished) going away is noted, so the rig can wait for it.
  struct hookCopies {
    explicit hookCopies(std::shared_ptr<ScriptedSearch> s) : self(std::move(s)) {}
    hookCopies(const hookCopies&) = delete;
    hookCopies& operator=(const hookCopies&) = delete;
    std::shared_ptr<ScriptedSearch> self;
    ~hookCopies() {
      std::lock_guard lock(self->mu);
      self->hooksGone = true;
      self->cv.notify_all();
    }
  };
  static Panel::pluginSearchFn hook(const std::shared_ptr<ScriptedSearch>& self) {
    return [copies = std::make_shared<hookCopies>(self)](
               const base::Context& ctx,
               const SearchQuery& q) -> base::Result<std::vector<SearchHit>> {
      return copies->self->answer(ctx, q);
    };
  }
  // Waits until no search task holds the hook any more: a task still
  // running when the test program exits would race its static destructors.
  void WaitHooksGone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return hooksGone; });
  }
  base::Result<std::vector<SearchHit>> answer(const base::Context& ctx, const SearchQuery& q) {
    {
      auto c = std::make_shared<call>(call{.q = q, .ctx = ctx});
      {
        std::unique_lock lock(mu);
        calls.push_back(c);
        cv.notify_all();
      }
      base::DoneRegistration reg = ctx.OnDone([this] {
        std::lock_guard lock(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return c->released || ctx.Err(); });
      if (!c->released) return ctx.Err();
      std::vector<SearchHit> out = extra;
      for (const catalog::Station& s : stations) {
        if (matchAll || s.Name.find(q.Text) != std::string::npos) {
          out.push_back({.Station = std::make_shared<catalog::Station>(s), .Tier = 2});
        }
      }
      return out;
    }
  }
  void WaitCalls(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls.size() >= n; });
  }
  // The call for a text (tasks reach the hook in any order).
  size_t Index(const std::string& text) {
    std::unique_lock lock(mu);
    for (;;) {
      for (size_t i = 0; i < calls.size(); i++) {
        if (calls[i]->q.Text == text) return i;
      }
      cv.wait(lock);
    }
  }
  void Release(size_t i) {
    std::lock_guard lock(mu);
    calls[i]->released = true;
    cv.notify_all();
  }
  void Redrawn() {
    std::lock_guard lock(mu);
    answered++;
    cv.notify_all();
  }
  void WaitAnswered(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered >= n; });
  }
  SearchQuery Query(size_t i) {
    std::lock_guard lock(mu);
    return calls[i]->q;
  }
};

struct SearchRig {
  explicit SearchRig(Commands* cmd = nullptr) : r(cmd) {
    auto s = std::make_unique<discoverScreens>();
    ds = s.get();
    r.panel.screens = std::move(s);
    r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
    std::vector<catalog::Station> st = {Station("st_1", "Jazz Radio"), Station("st_2", "Jazz FM"),
                                        Station("st_3", "Rock FM", "rock"),
                                        Station("st_4", "Jazzy Nights")};
    st[0].CountryCode = "DE";
    st[0].Languages = {"de"};
    st[1].CountryCode = "DE";
    st[1].Languages = {"en"};
    st[3].CountryCode = "FR";
    st[3].Languages = {"fr"};
    for (catalog::Station& s : st) s.GenreIDs = {s.Genre};
    search.stations = st;
    r.model = ModelOf(st);
    r.model.Catalog = std::make_shared<catalog::Facets>(catalog::Facets{
        .Revision = "r1", .Genres = {{"jazz", 3}, {"rock", 1}}, .Countries = {"DE", "FR"}});
    r.panel.PluginSearch = ScriptedSearch::hook(script);
    r.panel.Redraw = [s = script] { s->Redrawn(); };
  }
  ~SearchRig() {
    // Searches still waiting are let go.
    std::lock_guard lock(search.mu);
    for (auto& c : search.calls) c->released = true;
    search.cv.notify_all();
  }
  void Query(std::string q) {
    r.panel.query = std::move(q);
    r.Build();
  }
  std::vector<std::string> RowKeys() {
    std::vector<std::string> out;
    for (const auto& s : search.stations) {
      if (r.Has("row:" + s.ID)) out.push_back(s.ID);
    }
    return out;
  }
  std::shared_ptr<ScriptedSearch> script = std::make_shared<ScriptedSearch>();
  ScriptedSearch& search = *script;
  // Destroyed after the panel, whose going cancels the search it runs: waits
  // for every search task to finish.
  struct drain {
    ScriptedSearch& s;
    ~drain() { s.WaitHooksGone(); }
  } drained{search};
  PanelRig r;
  discoverScreens* ds = nullptr;
};

TEST(PluginSearchTest, TypingFastStartsOneSearchPerKeyAndKeepsOnlyTheLastAnswer) {
  SearchRig g;
  g.Query("ja");
  g.Query("jaz");
  g.Query("Jazz");
  g.search.WaitCalls(3);
  size_t ja = g.search.Index("ja"), jaz = g.search.Index("jaz"), jazz = g.search.Index("Jazz");
  g.r.Build();
  {
    std::lock_guard lock(g.search.mu);
    EXPECT_EQ(g.search.calls.size(), 3u) << "an unchanged key starts nothing";
    EXPECT_TRUE(g.search.calls[ja]->ctx.Err()) << "a newer key cancels the older search";
    EXPECT_TRUE(g.search.calls[jaz]->ctx.Err());
    EXPECT_FALSE(g.search.calls[jazz]->ctx.Err());
  }
  EXPECT_TRUE(g.ds->searchPending(g.r.panel));
  EXPECT_TRUE(g.RowKeys().empty());
  // The cancelled searches answer late: their hits are dropped.
  g.search.Release(ja);
  g.search.Release(jaz);
  g.search.Release(jazz);
  g.search.WaitAnswered(1);
  g.r.Build();
  EXPECT_FALSE(g.ds->searchPending(g.r.panel));
  EXPECT_THAT(g.RowKeys(), ElementsAre("st_1", "st_2", "st_4"));
  EXPECT_TRUE(g.r.Has("searchfooter"));

  // A new key keeps the last hits on screen while it runs.
  g.Query("Rock");
  g.search.WaitCalls(4);
  g.r.Build();
  EXPECT_THAT(g.RowKeys(), ElementsAre("st_1", "st_2", "st_4"));
}

TEST(PluginSearchTest, AStalledSearchFailsAtTheDeadlineAndRetrySearchesAgain) {
  SearchRig g;
  g.Query("Jazz");
  g.search.WaitCalls(1);
  g.r.h.Advance(2999ms);
  g.r.Build();
  EXPECT_TRUE(g.ds->searchPending(g.r.panel)) << "not yet at 3 s";
  ASSERT_TRUE(g.r.h.NextFrameAt().has_value()) << "a frame is asked for at the deadline";
  g.r.h.Advance(1ms);
  g.r.Build();
  g.search.WaitAnswered(1);
  g.r.Build();
  EXPECT_TRUE(g.ds->searchFailed(g.r.panel));
  EXPECT_EQ(g.r.h.ByLabel("Failed").size(), 1u);
  g.r.h.Click("retryCatalogSearch");
  g.r.Build();
  g.search.WaitCalls(2);
  EXPECT_EQ(g.search.Query(1).Text, "Jazz") << "Retry searches the same key again";
  g.search.Release(1);
  g.search.WaitAnswered(2);
  g.r.Build();
  EXPECT_FALSE(g.ds->searchFailed(g.r.panel));
  EXPECT_THAT(g.RowKeys(), ElementsAre("st_1", "st_2", "st_4"));
}

TEST(PluginSearchTest, ASearchStillRunningEndsWithThePanel) {
  std::shared_ptr<ScriptedSearch> script;
  base::Context ctx;
  {
    SearchRig g;
    script = g.script;
    g.Query("Jazz");
    g.search.WaitCalls(1);
    std::lock_guard lock(g.search.mu);
    ctx = g.search.calls[0]->ctx;
    EXPECT_FALSE(ctx.Err());
  }
  EXPECT_TRUE(ctx.Err()) << "the panel's end cancels its search";
}

// The search's hook and its redraw reach what owns the panel: screens that
// go while a search is slowed, one that does not stop for the cancel,
// return only after it ended.
TEST(PluginSearchTest, GoingScreensReturnOnlyAfterTheirSearchEnded) {
  SearchRig g;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
  std::vector<std::string> order;  // guarded by mu
  g.r.panel.PluginSearch = [&](const base::Context&,
                               const SearchQuery&) -> base::Result<std::vector<SearchHit>> {
    std::unique_lock l(mu);
    asked = true;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    order.push_back("search ended");
    return std::vector<SearchHit>{};
  };
  g.Query("Jazz");
  std::thread owner([&] {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return asked; });
    }
    g.r.panel.screens.reset();
    std::lock_guard l(mu);
    order.push_back("screens gone");
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return asked; });
    // Screens that leave their search running are gone well within this;
    // those that wait for it cannot be.
    cv.wait_for(l, std::chrono::milliseconds(300), [&] { return !order.empty(); });
    released = true;
    cv.notify_all();
  }
  owner.join();
  std::lock_guard l(mu);
  EXPECT_THAT(order, ElementsAre("search ended", "screens gone"));
}

TEST(PluginSearchTest, FiltersGoToTheShellOneAtATimeAndTheRestIsCheckedOnTheHits) {
  struct Case {
    std::string name;
    filterSet fs;
    std::string query;
    SearchQuery want;
    std::vector<std::string> rows;
  } cases[] = {
      {"genre and a query",
       filterSet{}.with(filterGenre, "jazz"),
       "fm",
       {.Text = "Jazz", .Lang = "en", .Scope = 3, .Limit = 100},
       {"st_2"}},
      {"country and language",
       filterSet{}.with(filterCountry, "de").with(filterLanguage, "EN"),
       "",
       {.Text = "Germany", .Lang = "en", .Scope = 4, .Codes = {"DE"}},
       {"st_2"}},
      {"language alone",
       filterSet{}.with(filterLanguage, "fr"),
       "",
       {.Text = "French", .Lang = "en", .Scope = 5, .Codes = {"fr"}},
       {"st_4"}},
  };
  for (const Case& c : cases) {
    SearchRig g;
    // The scripted search answers every station for a filter's name.
    g.search.matchAll = true;
    g.r.panel.filters = c.fs;
    g.Query(c.query);
    g.search.WaitCalls(1);
    SearchQuery got = g.search.Query(0);
    EXPECT_EQ(got, c.want) << c.name << ": " << got.Text << " scope " << got.Scope;
    g.search.Release(0);
    g.search.WaitAnswered(1);
    g.r.Build();
    EXPECT_EQ(g.RowKeys(), c.rows) << c.name;
  }
}

TEST(PluginSearchTest, GenreHitsLeadAsRowsThatStartAGenreSearch) {
  SearchRig g;
  g.search.extra = {{.GenreID = "jazz", .GenreCount = 21, .Tier = 4}};
  g.Query("Jazz");
  g.search.WaitCalls(1);
  g.search.Release(0);
  g.search.WaitAnswered(1);
  g.r.Build();
  testkit::Element row = g.r.Find("grow:jazz");
  ASSERT_TRUE(row.Exists());
  EXPECT_EQ(row.Label(), "Jazz, 21 stations");
  g.r.h.Click("grow:jazz");
  g.r.Build();
  EXPECT_EQ(g.r.panel.filters.genre, "jazz");
  EXPECT_TRUE(g.r.panel.query.empty());
}

TEST(PluginSearchTest, WithoutACatalogAnEditedListSearchesAgain) {
  SearchRig g;
  g.r.model.Catalog = nullptr;
  g.Query("Jazz");
  g.search.WaitCalls(1);
  g.r.Build();
  {
    std::lock_guard lock(g.search.mu);
    EXPECT_EQ(g.search.calls.size(), 1u);
  }
  // The same count and ends, a station in the middle renamed: a new list.
  std::vector<catalog::Station> st = g.r.model.Stations.ToVector();
  st[1].Name = "Jazz Lounge";
  st[1].Genre = "lounge";
  g.r.model.Stations = app::SharedList<catalog::Station>(st);
  g.r.Build();
  g.search.WaitCalls(2);
}

TEST(SearchResultsTest, StationsCountFollowsEachLanguagesPlurals) {
  struct Case {
    std::string lang;
    int64_t n;
    std::string want;
  } cases[] = {
      {"en", 0, "0 stations"},    {"en", 1, "1 station"},   {"en", 21, "21 stations"},
      {"ru", 1, "1 станция"},     {"ru", 21, "21 станция"}, {"ru", 101, "101 станция"},
      {"ru", 11, "11 станций"},   {"ru", 22, "22 станции"}, {"ru", 12, "12 станций"},
      {"ru", 114, "114 станций"}, {"ru", 5, "5 станций"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stationsCount(stringsFor(c.lang), c.n), c.want) << c.lang << " " << c.n;
  }
  EXPECT_EQ(stationsCount(stringsFor("ko"), 3),
            fill(stringsFor("ko").x().genreRowCount, {"n", "3"}));
}

TEST(SearchResultsTest, TenThousandHitsBuildOnlyTheVisibleRowsAndTwoSpacers) {
  std::vector<catalog::Station> st;
  for (int i = 0; i < 10000; i++)
    st.push_back(Station("s" + std::to_string(i), "Radio " + std::to_string(i)));
  PanelRig r(nullptr);
  auto s = std::make_unique<discoverScreens>();
  r.panel.screens = std::move(s);
  r.model = ModelOf(st);
  r.panel.query = "radio";
  r.panel.scroll.offset.y = 5000;
  r.Build();
  int rows = 0;
  for (int i = 0; i < 10000; i++) rows += r.Has("row:s" + std::to_string(i)) ? 1 : 0;
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 60) << "only the rows in view and a margin";
  EXPECT_FALSE(r.Has("row:s0"));
  EXPECT_FALSE(r.Has("row:s9999"));
}

TEST(SearchScopeTest, EntriesFollowThePodcastSwitchAndTheLibrary) {
  SearchRig g;
  frame* seen = nullptr;
  std::vector<std::string> labels;
  auto entries = [&](bool podcasts) {
    labels.clear();
    g.r.h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, g.r.model, BasePalette(false));
      f.podcasts = podcasts;
      seen = &f;
      for (const auto& e : g.ds->scopeEntries(g.r.panel, f)) labels.push_back(e.label);
      g.ds->scopeSwitch(g.r.panel, f);
    });
    return labels;
  };
  (void)seen;
  EXPECT_THAT(entries(true), ElementsAre("All", "Radio", "Podcasts"));
  g.r.panel.lan.on = true;
  EXPECT_THAT(entries(false), ElementsAre("All", "Radio", "Library"));
  g.r.panel.scope = scopePodcasts;
  entries(false);
  EXPECT_EQ(g.r.panel.scope, scopeAll) << "podcasts off: the scope falls back";
  EXPECT_EQ(g.r.h.Find("scope").Label(), "Search scope: All");
  g.r.panel.lan.offline = true;
  EXPECT_THAT(entries(true), ElementsAre("Library"));
}

TEST(SearchFiltersTest, ChipsInOrderRemoveOneAndNameTheirValues) {
  SearchRig g;
  g.r.panel.filters =
      filterSet{}.with(filterLanguage, "pt-BR").with(filterCountry, "de").with(filterGenre, "Jazz");
  EXPECT_EQ(g.r.panel.filters.genre, catalog::GenreID("Jazz"));
  EXPECT_EQ(g.r.panel.filters.country, "DE");
  g.r.panel.query = "x";
  g.r.Build();
  std::vector<std::string> chips;
  for (const auto& e : g.r.h.Find("searchchips").Children()) {
    for (const auto& b : e.Children()) chips.push_back(b.Key());
  }
  EXPECT_THAT(chips, ElementsAre("fchip:Jazz", "fchip:Germany", "fchip:Portuguese", "fadd"));
  EXPECT_EQ(g.r.Find("fchip:Germany").Label(), "Remove filter Germany");
  g.r.h.Click("fchip:Germany");
  g.r.Build();
  EXPECT_TRUE(g.r.panel.filters.country.empty());
  EXPECT_FALSE(g.r.panel.filters.genre.empty());
  EXPECT_FALSE(g.r.panel.filters.language.empty());
}

TEST(SearchFiltersTest, PickerOptionsComeFromTheStationsAndTheKnownTables) {
  SearchRig g;
  g.r.model.Catalog = nullptr;
  std::vector<catalog::Station> st = g.r.model.Stations.ToVector();
  st[2].CountryCode = "de";
  st[2].Languages = {"pt-BR", "xx-long", "toolong"};
  st[3].CountryCode = "ZZ";
  g.r.model.Stations = app::SharedList<catalog::Station>(st);
  std::vector<std::string> countries, languages;
  g.r.h.Build([&](tk::Ctx& c) {
    frame f = MakeFrame(c, g.r.model, BasePalette(false));
    for (const pickOption& o : g.ds->pickerOptions(g.r.panel, f, filterCountry)) {
      countries.push_back(o.code);
    }
    for (const pickOption& o : g.ds->pickerOptions(g.r.panel, f, filterLanguage)) {
      languages.push_back(o.code);
    }
  });
  EXPECT_THAT(countries, ElementsAre("DE")) << "ZZ is no known country";
  EXPECT_THAT(languages, ::testing::UnorderedElementsAre("de", "en", "fr", "pt"));
}

TEST(SearchFiltersTest, AMatcherPositionOutsideTheListIsSkipped) {
  std::vector<pickOption> opts = {{.code = "a", .label = "A", .keys = {"a"}},
                                  {.code = "b", .label = "B", .keys = {"b"}}};
  OptionMatcher m = [](const std::vector<std::vector<std::string>>&, std::string_view) {
    return std::vector<int>{1, 7, -1, 0};
  };
  std::vector<std::string> got;
  for (const pickOption& o : searchOptionsVia(m, opts, "x")) got.push_back(o.code);
  EXPECT_THAT(got, ElementsAre("b", "a"));
}

TEST(SearchFiltersTest, GenrePickerTypingTabAndEnterAddsTheChip) {
  SearchRig g;
  g.r.panel.query = "zz";
  g.r.Build();
  g.r.h.Click("fadd");
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("fkind:4")) << "no podcast categories without podcast discovery";
  g.r.h.Click("fkind:1");
  g.r.Build();
  EXPECT_EQ(g.r.panel.picking, filterGenre);
  g.r.Build();
  g.r.h.Type("rock");
  g.r.Build();
  EXPECT_EQ(g.r.panel.pickQuery, "rock");
  ASSERT_TRUE(g.r.Has("fpick:rock"));
  EXPECT_FALSE(g.r.Has("fpick:jazz"));
  g.r.h.Click("fpick:rock");
  g.r.Build();
  EXPECT_EQ(g.r.panel.filters.genre, "rock");
  EXPECT_EQ(g.r.panel.picking, filterNone);
  EXPECT_TRUE(g.r.Has("fchip:Rock"));

  // Escape in the picker's field closes the picker and nothing else.
  g.r.h.Click("fadd");
  g.r.h.Frame();
  g.r.h.Click("fkind:2");
  g.r.Build();
  g.r.Build();
  ASSERT_EQ(g.r.panel.picking, filterCountry);
  g.r.h.PressKey(tk::key::Escape);
  g.r.Build();
  EXPECT_EQ(g.r.panel.picking, filterNone);
  EXPECT_EQ(g.r.panel.query, "zz");
  EXPECT_EQ(g.r.panel.filters.genre, "rock");
}

struct PodSearchCmds : FakeCommands, podCommands, podCategorySearcher {
  void CancelDownload(const std::string&) override {}
  void CloseEpisode() override {}
  void CloseShow() override { calls.push_back("CloseShow"); }
  void DeleteDownload(const std::string&) override {}
  void Download(const std::string&) override {}
  void MarkEpisodePlayed(const std::string&, bool) override {}
  void MarkShowPlayed(const std::string&) override {}
  void OpenEpisode(const std::string&) override {}
  void OpenFeedURL(const std::string& u) override { calls.push_back("OpenFeedURL " + u); }
  void OpenShow(const std::string& k) override { calls.push_back("OpenShow " + k); }
  void PauseDownload(const std::string&) override {}
  void PlayEpisode(const std::string&) override {}
  void ResumeDownload(const std::string&) override {}
  void SearchPodcasts(const std::string& q) override { calls.push_back("SearchPodcasts " + q); }
  void SetSubscribed(const std::string& k, bool on) override {
    calls.push_back("SetSubscribed " + k + (on ? " on" : " off"));
  }
  void UndoDeleteDownload(const std::string&) override {}
  void UnsubscribeAndDelete(const std::string&) override {}
  void SearchPodcastsIn(const std::string& q, int c) override {
    calls.push_back("SearchPodcastsIn " + q + " " + std::to_string(c));
  }
};

// The rig's panel offers podcasts with `v` as their view, and neither the
// catalog nor plugin search.
void offerPodcasts(SearchRig& g, PodView& v) {
  g.r.model.Catalog = nullptr;
  g.r.panel.PluginSearch = nullptr;
  g.r.panel.Podcasts = [] { return true; };
  g.r.panel.Pod = [&v] { return std::optional<PodView>(v); };
}

TEST(PodcastSearchTest, ASearchGoesOut400msAfterTheLastKeyOncePerTextAndCategory) {
  PodSearchCmds cmds;
  SearchRig g(&cmds);
  PodView v;
  v.Search.Available = true;
  offerPodcasts(g, v);
  g.r.panel.scope = scopePodcasts;
  auto searches = [&] {
    int n = 0;
    for (const auto& c : cmds.calls) n += c.starts_with("Search") ? 1 : 0;
    return n;
  };
  g.Query("j");
  g.r.h.Advance(500ms);
  g.r.Build();
  EXPECT_EQ(searches(), 0) << "one character never searches";
  g.Query("ja");
  g.r.h.Advance(100ms);
  g.Query("jaz");
  g.r.h.Advance(399ms);
  g.r.Build();
  EXPECT_EQ(searches(), 0);
  ASSERT_TRUE(g.r.h.NextFrameAt().has_value());
  g.r.h.Advance(1ms);
  g.r.Build();
  EXPECT_THAT(cmds.calls, ElementsAre("SearchPodcasts jaz"));
  g.Query("jazz");
  g.Query("jaz");
  g.r.h.Advance(1s);
  g.r.Build();
  EXPECT_EQ(searches(), 1) << "editing back to the sent text sends nothing";
  g.r.panel.filters = filterSet{}.with(filterPodcat, "26");
  g.r.Build();
  g.r.h.Advance(1s);
  g.r.Build();
  EXPECT_EQ(cmds.calls.back(), "SearchPodcastsIn jaz 26") << "a new category sends again";
}

// An answer with an error and no hits shows the code's message; only the
// errors that may pass (offline, the service down) offer a retry, which
// searches the trimmed text again.
TEST(PodcastSearchTest, ErrorsShowTheirCodesMessageAndRetryWhereItMayHelp) {
  struct Case {
    std::string code, message;
    bool retry;
  } cases[] = {
      {"offline", "Podcast search works only with a network. Stations are found without it.", true},
      {"notfound", "Show is not available", false},
      {"rate", "Too many searches. Try again in a minute", false},
      {"down", "Podcast search is not available now", true},
  };
  for (const Case& c : cases) {
    PodSearchCmds cmds;
    SearchRig g(&cmds);
    PodView v;
    v.Search = {.Query = "jazz", .Available = true, .Err = c.code};
    offerPodcasts(g, v);
    g.r.panel.scope = scopePodcasts;
    g.ds->podQSent = "jazz";
    g.Query(" jazz ");
    ASSERT_TRUE(g.r.Has("poderr")) << c.code;
    EXPECT_NE(g.r.Find("poderr").AllText().find(c.message), std::string::npos) << c.code;
    ASSERT_EQ(g.r.Has("poderrretry"), c.retry) << c.code;
    if (!c.retry) continue;
    cmds.calls.clear();
    g.r.h.Click("poderrretry");
    EXPECT_THAT(cmds.calls, ElementsAre("SearchPodcasts jazz")) << c.code;
  }
}

// A screen reader is told what the results list shows, each part when it
// changes: the stations found, then the podcasts below them once their
// answer is in; with no station, nothing until that answer, then the
// podcasts (or the podcast search's error, or the empty card) and never a
// word of stations.
TEST(PodcastSearchTest, TheResultsAreSaidAsTheListShowsThem) {
  const std::vector<PodShow> two = {{.Key = "1", .Title = "Jazz Hour"},
                                    {.Key = "2", .Title = "Jazz Talk"}};
  struct Step {
    std::string lang, query;
    PodSearch search;
    searchScope scope = scopeAll;
    std::vector<std::string> said;
    std::optional<std::string> sent;  // the text last sent to the directory (default: query)
  } steps[] = {
      // No search went out yet: the card the list shows meanwhile is not
      // the answer.
      {"en", "zzq", {}, scopeAll, {}, ""},
      {"en", "zzq", {.Query = "zzq", .Loading = true}, scopeAll, {}},
      {"en", "zzq", {.Query = "zzq", .Hits = {two[0]}}, scopeAll, {"1 podcast"}},
      {"en",
       "zzq",
       {.Query = "zzq", .Err = "offline"},
       scopeAll,
       {"Podcast search works only with a network. Stations are found without it."}},
      {"en", "zzq", {.Query = "zzq"}, scopeAll, {"Nothing found for “zzq”"}},
      {"en", "jazz", {.Query = "jazz", .Loading = true}, scopeAll, {"3 stations"}},
      {"en", "jazz", {.Query = "jazz", .Hits = two}, scopeAll, {"2 podcasts"}},
      // The older answer stays on the screen until this text's comes.
      {"en", "jazzy", {.Query = "jazz", .Hits = two}, scopeAll, {"1 station"}, "jazz"},
      {"en", "jazzy", {.Query = "jazzy", .Hits = {two[0]}}, scopeAll, {"1 podcast"}},
      {"en", "zzqx", {.Query = "zzqx"}, scopePodcasts, {"0 podcasts"}},
      {"en", "jazz", {.Query = "jazz", .Hits = two}, scopePodcasts, {"2 podcasts"}},
      {"ru", "jazz", {.Query = "jazz", .Hits = two}, scopeAll, {"3 станции, 2 подкаста"}},
  };
  PodSearchCmds cmds;
  std::unique_ptr<SearchRig> g;
  PodView v;
  std::string lang;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.lang + " " + s.query + " " + s.search.Err);
    if (s.lang != lang) {
      g = std::make_unique<SearchRig>(&cmds);
      offerPodcasts(*g, v);
      g->r.h.SetLanguage(s.lang);
      lang = s.lang;
    }
    v.Search = s.search;
    v.Search.Available = true;
    g->r.panel.scope = s.scope;
    g->ds->podQSent = s.sent.value_or(s.query);
    g->Query(s.query);
    // The text has rested: the results are told.
    g->r.h.Advance(kSearchSettle);
    g->r.Build();
    EXPECT_EQ(g->r.h.TakeAnnouncements(), s.said);
  }
}

// A text typed key by key tells its results once, when it has rested as
// long as the podcast request waits, not once per key; a text cleared
// (Escape) or only blank tells nothing.
TEST(PodcastSearchTest, ResultsAreSaidOnceTheTypingRestsAndNeverForAnEmptyText) {
  struct Case {
    std::string lang;
    std::string typed;  // one key at a time, 100 ms apart
    std::vector<std::string> said;
  } cases[] = {
      {"en", "http://127.0.0.1:9/feed.xml", {"Open podcast feed"}},
      {"ru", "https://127.0.0.1:9/f", {"Открыть ленту подкаста"}},
      {"en", "zzq", {"Nothing found for “zzq”"}},
      {"ru", "zzq", {"Ничего не найдено по «zzq»"}},
      {"en", "   ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang + " " + c.typed);
    PodSearchCmds cmds;
    SearchRig g(&cmds);
    PodView v;
    v.Search = {.Query = "zzq", .Available = true};
    offerPodcasts(g, v);
    g.r.h.SetLanguage(c.lang);
    g.ds->podQSent = "zzq";
    g.r.panel.FocusSearch();
    g.r.Build();
    std::string text;
    for (char ch : c.typed) {
      text += ch;
      g.Query(text);
      EXPECT_THAT(g.r.h.TakeAnnouncements(), IsEmpty()) << "after " << text;
      g.r.h.Advance(100ms);
    }
    g.r.Build();
    EXPECT_THAT(g.r.h.TakeAnnouncements(), IsEmpty()) << "before the text rested";
    g.r.h.Advance(kSearchSettle - 100ms);
    g.r.Build();
    EXPECT_EQ(g.r.h.TakeAnnouncements(), c.said);
    g.r.h.Advance(kSearchSettle);
    g.r.Build();
    EXPECT_THAT(g.r.h.TakeAnnouncements(), IsEmpty()) << "said again";
    // Escape empties the text: nothing to tell, however long it rests.
    g.Query("");
    g.r.h.Advance(kSearchSettle);
    g.r.Build();
    EXPECT_THAT(g.r.h.TakeAnnouncements(), IsEmpty()) << "after the text was cleared";
  }
}

TEST(PodcastSearchTest, PodcastCountsFollowEachLanguagesPlurals) {
  struct Case {
    std::string lang;
    int n;
    std::string want;
  } cases[] = {
      {"en", 0, "0 podcasts"},     {"en", 1, "1 podcast"},     {"en", 21, "21 podcasts"},
      {"ru", 1, "1 подкаст"},      {"ru", 21, "21 подкаст"},   {"ru", 11, "11 подкастов"},
      {"ru", 22, "22 подкаста"},   {"ru", 12, "12 подкастов"}, {"ru", 5, "5 подкастов"},
      {"ru", 104, "104 подкаста"},
  };
  for (const Case& c : cases) EXPECT_EQ(podcastsCount(c.lang, c.n), c.want) << c.lang << c.n;
}

TEST(PodcastSearchTest, FeedAddressesAndBestMatches) {
  EXPECT_TRUE(isFeedURL("https://example.com/feed.xml  "));
  EXPECT_TRUE(isFeedURL(" http://a/b"));
  EXPECT_FALSE(isFeedURL("HTTPS://example.com/feed"));
  EXPECT_FALSE(isFeedURL("https://example.com/a b"));
  EXPECT_FALSE(isFeedURL("https://example.com/a\tb"));
  std::vector<PodShow> hits = {{.Key = "1", .Title = "The Jazz Hour"},
                               {.Key = "2", .Title = "Jazzé Talk"},
                               {.Key = "3", .Title = "jazz"}};
  EXPECT_EQ(bestMatch(hits, "ja"), nullptr) << "two code points: never";
  ASSERT_NE(bestMatch(hits, "JAZ"), nullptr);
  EXPECT_EQ(bestMatch(hits, "JAZ")->Key, "2");
  EXPECT_EQ(bestMatch(hits, "jazze")->Key, "2") << "accents folded";
  EXPECT_EQ(bestMatch(hits, "hour"), nullptr);
  EXPECT_EQ(podMeta("en", {.Author = "Ann", .Episodes = 0}), "Ann");
  EXPECT_EQ(podMeta("en", {.Author = "", .Episodes = 1}), "1 episode");
  EXPECT_EQ(podMeta("en", {.Author = "Ann", .Episodes = 3}), "Ann · 3 episodes");
}

TEST(PodcastSearchTest, TheFeedRowOpensAKeylessShowPage) {
  PodSearchCmds cmds;
  SearchRig g(&cmds);
  PodView v;
  v.Search.Available = true;
  offerPodcasts(g, v);
  g.r.panel.scope = scopePodcasts;
  g.Query("https://example.com/feed.xml");
  EXPECT_EQ(g.r.panel.scope, scopeAll) << "a feed address hides the chips and leaves podcasts";
  ASSERT_TRUE(g.r.Has("feedrow"));
  g.r.h.Click("feedrow");
  g.r.Build();
  EXPECT_THAT(cmds.calls, ::testing::Contains("OpenFeedURL https://example.com/feed.xml"));
  EXPECT_EQ(g.ds->pg.kind, pageShow);
  EXPECT_TRUE(g.ds->pg.key.empty());
  EXPECT_EQ(g.ds->pg.feedURL, "https://example.com/feed.xml");
}

// The show page covers the panel: its Back button takes the focus as it
// opens, and the feed's row gets it back when Escape or Back closes it.
TEST(PodcastSearchTest, TheShowPageTakesTheFocusAndGivesItBackToTheFeedRow) {
  PodSearchCmds cmds;
  SearchRig g(&cmds);
  PodView v;
  v.Search.Available = true;
  offerPodcasts(g, v);
  g.Query("https://example.com/feed.xml");
  ASSERT_TRUE(g.r.Has("feedrow"));
  for (int32_t close : {tk::key::Escape, tk::key::Enter}) {
    g.r.h.Store().Extension<tk::Interaction>().Focus("feedrow");
    g.r.Build();
    ASSERT_EQ(g.r.h.Focused(), "feedrow");
    g.r.h.PressKey(tk::key::Enter);
    g.r.Build();
    EXPECT_EQ(g.r.h.Focused(), "pgback");
    g.r.h.RunFor(std::chrono::seconds(1));  // the page slides in
    g.r.h.PressKey(close);
    g.r.Build();
    g.r.h.RunFor(std::chrono::seconds(1));  // and out
    EXPECT_EQ(g.r.h.Focused(), "feedrow") << "closed by " << close;
    EXPECT_EQ(g.ds->pg.kind, pageNone);
  }
}

}  // namespace
}  // namespace sonavel::ui
