// The Discover page headless: the order of its shelves with the page's own
// ones, the chip filter, duplicates across shelves and the minimum sizes,
// shelf titles, tiles and their labels and counts, and the page drawn in the
// panel's start scene with a feed the test hands in.
#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/discover_shelves.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Carries no name: a station tile takes its name from the model, so the key has to match a station
// there. Shows, genres and categories bring their own Name.
DiscoverItem StationItem(const std::string& id) { return {.Kind = "station", .Key = id}; }
DiscoverItem ShowItem(const std::string& key) {
  return {.Kind = "show", .Key = key, .Name = "Show " + key, .Subtitle = "Author"};
}

DiscoverShelf Shelf(std::string id, std::string tmpl, std::string chip,
                    std::vector<DiscoverItem> items) {
  DiscoverShelf s;
  s.ID = std::move(id);
  // Template copies tmpl and Title.Key then moves from it, so this assignment has to stay first;
  // the other way round Template would receive a moved-from string.
  s.Template = tmpl;
  s.Chip = std::move(chip);
  s.Title.Key = std::move(tmpl);
  s.Items = std::move(items);
  return s;
}

// Both ends are included: Stations(14, 19) gives six items, Stations(3, 3) gives one, and from
// greater than to gives an empty list.
std::vector<DiscoverItem> Stations(int from, int to) {
  std::vector<DiscoverItem> out;
  for (int i = from; i <= to; i++) out.push_back(StationItem("st_" + std::to_string(i)));
  return out;
}
std::vector<DiscoverItem> Shows(int from, int to) {
  std::vector<DiscoverItem> out;
  for (int i = from; i <= to; i++) out.push_back(ShowItem("sh" + std::to_string(i)));
  return out;
}

std::vector<std::string> IDs(const std::vector<DiscoverShelf>& shelves) {
  std::vector<std::string> out;
  for (const DiscoverShelf& s : shelves) out.push_back(s.ID);
  return out;
}
std::vector<std::string> Keys(const DiscoverShelf& s) {
  std::vector<std::string> out;
  for (const DiscoverItem& it : s.Items) out.push_back(it.Key);
  return out;
}

// Panel, model and feed for one test. The panel's hooks capture this and read the fields when
// called, so a test can change podcasts, v or feed between builds and the next build sees it. For
// the same reason the rig must stay where it was constructed; a copy's hooks would still read the
// old object.
struct DiscoverRig {
  explicit DiscoverRig(Commands* cmd = nullptr) : r(cmd) {
    auto s = std::make_unique<discoverScreens>();
    // The raw pointer is taken before the move. The panel owns the screens afterwards, and ds
    // stays valid for as long as the panel keeps this object.
    ds = s.get();
    r.panel.screens = std::move(s);
    r.panel.Podcasts = [this] { return podcasts; };
    r.panel.Pod = [this] { return std::optional<PodView>(v); };
    r.panel.Feed = [this] { return feed; };
    // Plays are kept in played, and also in log when a test sets it. Pointing log at the test's
    // command recorder puts tile plays and commands into one list, which is how their relative
    // order can be checked.
    r.panel.TilePlayed = [this](const std::string& kind, const std::string& key) {
      played.push_back(kind + " " + key);
      if (log) log->calls.push_back("TilePlayed " + kind + " " + key);
    };
    // By default the welcome steps count as done, so the consent card stays out of tests about
    // other things. The consent tests replace this hook.
    r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
    std::vector<catalog::Station> st;
    // Feed items resolve against st_1 to st_40. A station key outside that range, such as "gone",
    // gets no tile.
    for (int i = 1; i <= 40; i++) {
      st.push_back(Station("st_" + std::to_string(i), "Radio " + std::to_string(i)));
    }
    r.model = ModelOf(st);
  }
  // Runs step inside a harness build, since the frame exists only for the length of that callback.
  // Results have to be copied out, and the frame must not be kept. f.podcasts is set by hand here
  // from the rig's switch.
  void InFrame(const std::function<void(frame&)>& step) {
    r.h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, r.model, BasePalette(false));
      f.podcasts = podcasts;
      step(f);
    });
  }
  // Asks for the shelf list directly, without drawing the page, so the expectations see the full
  // item lists and not just the tiles that fit on a shelf.
  std::vector<DiscoverShelf> Shelves() {
    std::vector<DiscoverShelf> out;
    InFrame([&](frame& f) { out = ds->discoverShelves(r.panel, f, feed); });
    return out;
  }
  PanelRig r;
  // Not owned; points at the object held by r.panel.screens.
  discoverScreens* ds = nullptr;
  bool podcasts = true;
  PodView v;
  DiscoverFeed feed;
  std::vector<std::string> played;
  // Null unless a test wants tile plays in its command log; the TilePlayed hook checks it before
  // use.
  CallLog* log = nullptr;
};

TEST(EmptyFavoritesTest, TheHintIsShownWholeInEveryLanguage) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "Find a station and press ☆ in the search results"},
      {"ru", "Найдите станцию и нажмите ☆ в результатах поиска"}};
  for (const auto& [lang, hint] : cases) {
    // A new rig for each language, so no page state or layout carries over from the previous one.
    DiscoverRig g;
    g.r.h.SetLanguage(lang);
    g.r.panel.tab = tabMy;
    g.r.Build();
    ASSERT_TRUE(g.r.Has("favfind")) << lang << ": the empty card";
    auto card = g.r.Find("favempty").Children();
    // The hint is looked up by its exact text among the card's children, so a missing translation
    // fails at the ASSERT below, before shown is dereferenced. Cut() then tells whether the text
    // was shortened to fit.
    auto shown = std::find_if(card.begin(), card.end(),
                              [&](const testkit::Element& e) { return e.Text() == hint; });
    ASSERT_NE(shown, card.end()) << lang;
    EXPECT_FALSE(shown->Cut()) << lang;
  }
}

// The whole string must be ASCII digits and fit int64_t. The largest value, 9223372036854775807,
// passes and one more gives 0, so overflow does not wrap or clamp. A result of 0 can mean either
// "0" or unusable input, and callers cannot tell the two apart.
TEST(DiscoverNumbersTest, AtoiOr0TakesDigitsOnly) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"12a", 0},
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", 0},
      {"1234567890123456789012345", 0},
      {"٣", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(atoiOr0(c.in), c.want) << '"' << c.in << '"';
}

TEST(DiscoverNumbersTest, JoinLabelSkipsEmptyParts) {
  EXPECT_EQ(joinLabel({"a", "", "b"}), "a, b");
  EXPECT_EQ(joinLabel({"", ""}), "");
  EXPECT_EQ(joinLabel({"Open show X"}), "Open show X");
}

// Podcast search is available, so both local shelves, popular and trend, would otherwise appear.
// T7 and T8 replace them, and they stay with two items each although other feed shelves need at
// least four.
TEST(DiscoverShelvesTest, FeedT7AndT8TakeThePlaceOfTheLocalShelves) {
  DiscoverRig g;
  g.v.Search.Available = true;
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 5)),
                    Shelf("t7", "T7", "radio", Stations(6, 7)),
                    Shelf("t8", "T8", "podcasts", Shows(1, 2))};
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("t1", "t7", "t8"));
}

TEST(DiscoverShelvesTest, NewEpisodesFirstThenLocalShelvesAfterTheFirstFeedShelf) {
  DiscoverRig g;
  g.v.Search.Available = true;
  PodEpisode e;
  e.Key = "ep1";
  e.Title = "Episode";
  e.Show = "Show";
  // One new episode is enough for the newep shelf, which goes ahead of the feed's first shelf.
  g.v.New = {e};
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 5)),
                    Shelf("t3", "T3", "podcasts", Shows(1, 5)),
                    Shelf("t10", "T10", "podcasts", {{.Kind = "episode", .Key = "x"}})};
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("newep", "t1", "popular", "trend", "t3"));

  // The same rig is reused: the Pod hook returns a fresh copy of v on each call, so clearing New
  // takes effect at the next Shelves().
  g.v.New.clear();
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("t1", "popular", "trend", "t3"))
      << "a feed T10 shelf never shows";
  g.v.Search.Available = false;
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("t1", "popular", "t3"))
      << "no trending shelf without podcast discovery";
  // With no feed shelf to follow, the local shelves still show and keep their order.
  g.feed.Shelves.clear();
  g.v.Search.Available = true;
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("popular", "trend"));
}

TEST(DiscoverShelvesTest, DuplicatesGoToTheFirstShelfAndSmallShelvesDrop) {
  DiscoverRig g;
  g.podcasts = false;
  // t1 has 20 stations but marks only st_1 to st_15 as seen. t2 asks for st_14 to st_19, loses two
  // and is left with four, exactly the minimum. t2b loses st_3 and also keeps four.
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 20)),
                    Shelf("t2", "T2", "radio", Stations(14, 19)),
                    Shelf("t7", "T7", "radio", Stations(3, 3)),
                    Shelf("t2b", "T2", "radio",
                          {StationItem("st_3"), StationItem("st_30"), StationItem("st_31"),
                           StationItem("st_32"), StationItem("st_33")})};
  std::vector<DiscoverShelf> got = g.Shelves();
  ASSERT_THAT(IDs(got), ElementsAre("t1", "t2", "t7", "t2b"));
  EXPECT_EQ(got[0].Items.size(), 20u);
  // Only the first 15 of t1 are seen: st_16 .. st_19 stay for t2.
  EXPECT_THAT(Keys(got[1]), ElementsAre("st_16", "st_17", "st_18", "st_19"));
  EXPECT_THAT(Keys(got[2]), ElementsAre("st_3")) << "the popular block keeps repeats";
  EXPECT_THAT(Keys(got[3]), ElementsAre("st_30", "st_31", "st_32", "st_33"))
      << "st_3 was seen in t1";

  // A shelf left with three is dropped and marks nothing.
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 4)),
                    Shelf("t2", "T2", "radio", Stations(2, 7)),
                    Shelf("t2b", "T2", "radio", Stations(5, 8))};
  got = g.Shelves();
  ASSERT_THAT(IDs(got), ElementsAre("t1", "popular", "t2b"));
  EXPECT_THAT(Keys(got[2]), ElementsAre("st_5", "st_6", "st_7", "st_8"));
}

TEST(DiscoverShelvesTest, UnshowableItemsLeaveBeforeTheSizeCheck) {
  DiscoverRig g;
  // t1 lists six items, but an unknown station, an empty key and an unknown kind leave three.
  // Checking the size before removing them would let the shelf through with three tiles.
  g.feed.Shelves = {Shelf("t1", "T1", "radio",
                          {StationItem("st_1"),
                           StationItem("st_2"),
                           StationItem("st_3"),
                           StationItem("gone"),
                           {.Kind = "station", .Key = ""},
                           {.Kind = "planet", .Key = "p"}}),
                    Shelf("t6", "T6", "all",
                          {{.Kind = "category", .Key = "1234567890123456789012345", .Name = "Big"},
                           {.Kind = "category", .Key = "12", .Name = "Arts"},
                           {.Kind = "category", .Key = "-3", .Name = "Neg"},
                           {.Kind = "genre", .Key = "jazz", .Name = "Jazz"},
                           {.Kind = "genre", .Key = "rock", .Name = "Rock"},
                           {.Kind = "genre", .Key = "pop", .Name = "Pop"}})};
  std::vector<DiscoverShelf> got = g.Shelves();
  // With t1 dropped there is no feed shelf before popular, so it comes first and t6 follows it.
  ASSERT_THAT(IDs(got), ElementsAre("popular", "t6")) << "t1 keeps 3 stations and drops";
  EXPECT_THAT(Keys(got[1]), ElementsAre("12", "jazz", "rock", "pop"))
      << "a 25-digit or signed category key makes no tile";
}

TEST(DiscoverShelvesTest, ChipChoiceAndPodcastSwitchFilterShelves) {
  DiscoverRig g;
  g.v.Search.Available = true;
  std::vector<DiscoverItem> mixed = {{.Kind = "genre", .Key = "jazz", .Name = "Jazz"},
                                     {.Kind = "genre", .Key = "rock", .Name = "Rock"},
                                     {.Kind = "genre", .Key = "pop", .Name = "Pop"}};
  // Five categories join the three genres, so the mixed shelf passes the minimum only while
  // podcasts are on.
  for (int i = 1; i <= 5; i++) {
    mixed.push_back({.Kind = "category", .Key = std::to_string(i), .Name = "C"});
  }
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 5)), Shelf("t6", "T6", "all", mixed),
                    Shelf("t3", "T3", "podcasts", Shows(1, 4))};
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("t1", "popular", "trend", "t6", "t3"));
  // discType 1 keeps the radio shelves and 2 the podcast ones. A shelf whose chip is "all" shows
  // under neither; it needs discType 0.
  g.r.panel.discType = 1;
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("t1", "popular"));
  g.r.panel.discType = 2;
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("trend", "t3"));
  g.r.panel.discType = 0;
  // With podcasts off the five categories leave t6 first. The three genres left are below the
  // minimum of four, so the whole shelf goes even though its chip would allow it.
  g.podcasts = false;
  EXPECT_THAT(IDs(g.Shelves()), ElementsAre("t1", "popular"))
      << "T6 keeps its 3 genres only and drops; podcast shelves go";
}

TEST(DiscoverTitlesTest, TitlesFillArgumentsAndPreferRenderedText) {
  DiscoverRig g;
  g.v.Categories.Items = {{.ID = 1301, .Name = "Music"}};
  // A rendered Text in the current language wins over the template for Key and is shown as it is,
  // so "{x}" stays unfilled. A numeric genre argument is looked up among the podcast categories:
  // 1301 becomes "Music", while 77 is not listed and stays "77". An unknown key without Text gives
  // an empty title.
  struct Case {
    std::string lang;
    DiscoverTitle t;
    std::string want;
  } cases[] = {
      {"en", {.Key = "T2", .Args = {{"station", "Radio 1"}}}, "More like Radio 1"},
      {"ru", {.Key = "T2", .Args = {{"station", "Radio 1"}}}, "Похоже на Radio 1"},
      {"en", {.Key = "T9", .Args = {{"genre", "1301"}}}, "Something new: Music"},
      {"en", {.Key = "T9", .Args = {{"genre", "77"}}}, "Something new: 77"},
      {"en", {.Key = "T6"}, "Genres to explore"},
      {"ru",
       {.Key = "T2", .Args = {{"station", "X"}}, .Text = {{"ru", "Готовый заголовок"}}},
       "Готовый заголовок"},
      {"en", {.Key = "T99", .Text = {{"en", "Given {x}"}}}, "Given {x}"},
      {"en", {.Key = "T99"}, ""},
  };
  for (const Case& c : cases) {
    g.r.h.SetLanguage(c.lang);
    std::string got;
    g.InFrame([&](frame& f) { got = g.ds->shelfTitle(g.r.panel, f, c.t); });
    EXPECT_EQ(got, c.want) << c.t.Key << " in " << c.lang;
  }
}

TEST(DiscoverTilesTest, LabelsCountsAndPlurals) {
  DiscoverRig g;
  // The custom name has to win over the catalog's "Radio 2", and the playing station's label gets
  // an extra part.
  g.r.model.FavoriteNames["st_2"] = {.Name = "My Two", .CatalogName = "Radio 2", .Custom = true};
  Play(g.r.model, "st_2");
  // An empty label means it is not checked for that case. The counts cover the Russian plural
  // forms: 11 takes the "many" form although it ends in 1, 21 takes the singular and 3 the "few"
  // form. Korean has the English words here. Subtitle stands in when there is no count.
  struct Case {
    std::string lang;
    DiscoverItem item;
    std::string label, desc;
  } cases[] = {
      {"en", StationItem("st_2"), "Play My Two, now playing", ""},
      {"en",
       {.Kind = "genre", .Key = "jazz", .Name = "Jazz", .Count = 1},
       "Search genre Jazz, 1 station",
       "1 station"},
      {"en",
       {.Kind = "genre", .Key = "jazz", .Name = "Jazz", .Count = 1204},
       "Search genre Jazz, 1,204 stations",
       "1,204 stations"},
      {"ru", {.Kind = "genre", .Key = "jazz", .Name = "Джаз", .Count = 11}, "", "11 станций"},
      {"ru", {.Kind = "genre", .Key = "jazz", .Name = "Джаз", .Count = 21}, "", "21 станция"},
      {"ru", {.Kind = "genre", .Key = "jazz", .Name = "Джаз", .Count = 3}, "", "3 станции"},
      {"en", {.Kind = "genre", .Key = "jazz", .Name = "Jazz", .Subtitle = "many"}, "", "many"},
      {"en",
       {.Kind = "category", .Key = "5", .Name = "Arts", .Count = 1},
       "Open category Arts, 1 show",
       "1 show"},
      {"ko", {.Kind = "category", .Key = "5", .Name = "Arts", .Count = 5}, "", "5 shows"},
      {"en", ShowItem("k"), "Open show Show k, Author", "Author"},
  };
  for (const Case& c : cases) {
    g.r.h.SetLanguage(c.lang);
    std::optional<tileSpec> t;
    g.InFrame([&](frame& f) { t = g.ds->tileOf(g.r.panel, f, c.item); });
    // tileOf returns nothing for an item it cannot show, so this must hold before t is
    // dereferenced.
    ASSERT_TRUE(t) << c.item.Key;
    if (!c.label.empty()) {
      EXPECT_EQ(t->label, c.label) << c.lang;
    }
    // Only the end of the description is compared, so any text in front of the count or subtitle
    // is left open.
    EXPECT_EQ(t->desc.empty() ? "" : t->desc.substr(t->desc.size() - c.desc.size()), c.desc)
        << c.lang << " " << c.item.Key;
  }
}

TEST(DiscoverPageTest, ClickingAStationTileTellsTilePlayedThenSelects) {
  FakeCommands cmd;
  DiscoverRig g(&cmd);
  // The TilePlayed hook now writes to the same list as the commands, so the final ElementsAre
  // checks their order as well as their presence.
  g.log = &cmd;
  g.r.panel.tab = tabStart;
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 20))};
  g.feed.Shelves[0].Title.Args = {{"genre", "jazz"}};
  g.r.Build();
  g.r.Build();
  // A feed tile's key is made of the shelf ID, the item kind and the item key, so the same station
  // on two shelves has two distinct keys.
  ASSERT_TRUE(g.r.Has("tile:feed:t1:station:st_1"));
  EXPECT_TRUE(g.r.Has("tile:feed:t1:station:st_15"));
  EXPECT_FALSE(g.r.Has("tile:feed:t1:station:st_16")) << "a shelf shows at most 15 tiles";
  EXPECT_FALSE(g.r.Has("tile:feedload:0:0-0"));
  g.r.h.Click("tile:feed:t1:station:st_1");
  g.r.Build();
  EXPECT_THAT(cmd.calls, ElementsAre("TilePlayed station st_1", "Select st_1"));
}

TEST(DiscoverPageTest, PlaceholdersWhileLoading) {
  DiscoverRig g;
  g.r.panel.tab = tabStart;
  g.feed.Loading = true;
  g.r.Build();
  g.r.Build();
  for (std::string k : {"tile:feedload:0:0-0", "tile:feedload:2:2-4"}) {
    EXPECT_TRUE(g.r.Has(k)) << k;
  }
  // A drawn feed shelf hides them.
  g.feed.Shelves = {Shelf("t1", "T1", "radio", Stations(1, 5))};
  g.r.Build();
  EXPECT_FALSE(g.r.Has("tile:feedload:0:0-0"));
  EXPECT_TRUE(g.r.Has("tile:feed:t1:station:st_5"));
}

// CallLog is a virtual base, so recorders combined in one command object write to a single calls
// list, in the order the calls were made.
struct RecConsent : virtual CallLog, consenter, boolSetter, linkOpener {
  void SetAnalyticsConsent(bool on) override {
    calls.push_back(std::string("SetAnalyticsConsent ") + (on ? "true" : "false"));
  }
  void SetBool(const std::string& key, bool on) override {
    calls.push_back("SetBool " + key + (on ? " true" : " false"));
  }
  void OpenAboutLink(const std::string& name) override { calls.push_back("OpenAboutLink " + name); }
};
using ConsentCmds = Commanded<RecConsent>;

TEST(WelcomeCardsTest, NoThanksHidesTheConsentCardAtOnce) {
  ConsentCmds cmd;
  DiscoverRig g(&cmd);
  g.r.panel.tab = tabStart;
  // ConsentAsked stays false for the whole test, even after the answer. The card therefore has to
  // disappear through the page's own state, without waiting for the hook to report the change.
  g.r.panel.Welcome = [] { return WelcomeState{.Seen = true}; };
  g.r.Build();
  g.r.Build();
  ASSERT_TRUE(g.r.Has("consent"));
  // Opening the privacy link does not answer the question: the card stays, and its "no" button can
  // still be clicked afterwards.
  g.r.h.Click("consentprivacy");
  g.r.Build();
  g.r.h.Click("consentno");
  g.r.Build();
  g.r.Build();
  EXPECT_FALSE(g.r.Has("consent"));
  EXPECT_THAT(cmd.calls, ElementsAre("OpenAboutLink privacy", "SetAnalyticsConsent false"));
  g.r.h.Click("autostart");
  g.r.Build();
  EXPECT_TRUE(cmd.Called("SetBool launchAtLogin true"));
}

TEST(WelcomeCardsTest, NoWelcomeHookNoConsentCard) {
  DiscoverRig g;
  g.r.panel.tab = tabStart;
  // An empty std::function must not be called, as that throws; the page has to test the hook first
  // and treat its absence as no consent card.
  g.r.panel.Welcome = {};
  g.r.Build();
  g.r.Build();
  EXPECT_FALSE(g.r.Has("consent"));
  EXPECT_FALSE(g.r.Find("autostart").Checked());
}

TEST(WelcomeCardsTest, EmptyResultsShowTheQueryVerbatimAndCarryItToTheRequestForm) {
  DiscoverRig g;
  // The query holds quotes and the text "{q}", which looks like a template argument. It must go
  // into the message once and not be scanned again, or its own braces would be filled in.
  g.r.panel.query = "zq \"{q}\" {x}";
  g.r.Build();
  g.r.Build();
  ASSERT_TRUE(g.r.Has("emptyq"));
  EXPECT_EQ(g.r.Find("emptyq").Text(), "Nothing found for \u201czq \"{q}\" {x}\u201d");
  // An old address is left in the field to show that opening the form from here clears it.
  g.r.panel.formURL = "http://old";
  g.r.h.Click("addbyurl");
  g.r.Build();
  EXPECT_EQ(g.r.panel.form, 1);
  EXPECT_EQ(g.r.panel.formURL, "");
  // Closing the form by hand brings back the empty results with the query unchanged, so the second
  // button can be tried. form is 1 for adding by address and 2 for the request.
  g.r.panel.form = 0;
  g.r.Build();
  g.r.h.Click("request");
  g.r.Build();
  EXPECT_EQ(g.r.panel.form, 2);
  EXPECT_EQ(g.r.panel.formQuery, "zq \"{q}\" {x}");
}

// Records the opened URLs as owned strings, because the string_view argument need not outlive the
// call. Each method reports success, so the page follows its normal path.
struct RecOpener : framework::links::Opener {
  base::Result<void> OpenURL(std::string_view url) override {
    urls.emplace_back(url);
    return {};
  }
  base::Result<void> OpenPath(std::string_view) override { return {}; }
  base::Result<void> ShowInFolder(std::string_view) override { return {}; }
  std::vector<std::string> urls;
};
struct RecReporter : virtual CallLog, problemReporter {
  void ReportProblem(const std::string& id, const std::string& code) override {
    // The brackets make an empty code visible: a report without one reads "ReportProblem st_b []".
    calls.push_back("ReportProblem " + id + " [" + code + "]");
  }
};
using InfoCmds = Commanded<RecReporter>;

TEST(StationInfoTest, SheetShowsTheCurrentStation) {
  InfoCmds cmd;
  DiscoverRig g(&cmd);
  RecOpener opener;
  g.r.panel.Links = &opener;
  std::vector<catalog::Station> st = {Station("st_a", "Alpha", "jazz"),
                                      Station("st_b", "Beta", "jazz")};
  st[0].Homepage = "https://alpha.example/";
  // The spaces around the city must be trimmed before it is joined to the genre name: "Jazz ·
  // Berlin".
  st[0].City = " Berlin ";
  st[0].GenreIDs = {"jazz"};
  st[0].Quality = "MP3 128k";
  st[1].Homepage = "http://beta.example/";
  g.r.model = ModelOf(st);
  g.r.model.FavoriteNames["st_a"] = {.Name = "Mine", .CatalogName = "Alpha FM", .Custom = true};
  Play(g.r.model, "st_a");
  g.r.panel.infoOpen = true;
  g.r.Build();
  ASSERT_TRUE(g.r.Has("infodlg"));
  EXPECT_EQ(g.r.Find("infoname").Text(), "Mine");
  EXPECT_EQ(g.r.Find("infowhere").Text(), "Jazz · Berlin");
  EXPECT_EQ(g.r.Find("infoquality").Text(), "MP3 128k") << "no stream info: the catalog's quality";
  // A live format and a positive bitrate are joined, and a missing one is left out together with
  // the separator. A bitrate of 0 or -1 counts as missing. When neither is known the catalog's
  // quality is used.
  struct Quality {
    Info info;
    std::string want;
  } qualities[] = {
      {{.Format = "MP3", .Bitrate = 128}, "MP3 · 128 kbps"},
      {{.Format = "AAC", .Bitrate = 0}, "AAC"},
      {{.Bitrate = 96}, "96 kbps"},
      {{.Bitrate = -1}, "MP3 128k"},
      {{}, "MP3 128k"},
  };
  for (const Quality& q : qualities) {
    // The hook keeps its own copy of the stream info, and the next build calls it, so the open
    // sheet follows changes without being reopened.
    g.r.panel.Info = [i = q.info] { return i; };
    g.r.Build();
    EXPECT_EQ(g.r.Find("infoquality").Text(), q.want) << q.info.Format << " " << q.info.Bitrate;
  }
  g.r.panel.Info = nullptr;
  EXPECT_EQ(g.r.Find("infoorig").Text(), "Original name: Alpha FM");
  g.r.h.Click("infosite");
  g.r.Build();
  EXPECT_THAT(opener.urls, ElementsAre("https://alpha.example/"));
  EXPECT_TRUE(g.r.panel.infoOpen) << "the sheet stays open";

  // The sheet stays open and follows the current station, so it now describes st_b, whose homepage
  // is plain http.
  Play(g.r.model, "st_b");
  g.r.Build();
  EXPECT_FALSE(g.r.Has("infosite")) << "plain http is not offered";
  g.r.h.Click("inforeport");
  g.r.Build();
  EXPECT_THAT(cmd.calls, ElementsAre("ReportProblem st_b []"));
  EXPECT_FALSE(g.r.panel.infoOpen);

  // The build itself resets infoOpen when there is no current station. Playing st_b again then
  // does not bring the sheet back, as it would if the flag had only been ignored.
  g.r.panel.infoOpen = true;
  g.r.model.Current.reset();
  g.r.Build();
  EXPECT_FALSE(g.r.panel.infoOpen) << "no current station closes the sheet";
  Play(g.r.model, "st_b");
  g.r.Build();
  EXPECT_FALSE(g.r.Has("infodlg"));
}

TEST(RenameTest, NameRule) {
  // The result is 0 for an accepted name, 1 for too long and 2 for characters that are not
  // allowed. The last takes priority: 120 letters plus U+202E give 2, not 1. Length counts
  // characters, not bytes, so 100 Cyrillic letters, 200 bytes in UTF-8, pass. Invalid UTF-8 gives
  // 2. Blank names are accepted, since an empty name clears the custom one.
  struct Case {
    std::string name;
    int want;
  } cases[] = {
      {"", 0},
      {"   ", 0},
      {std::string(100, 'a'), 0},
      {std::string(101, 'a'), 1},
      {[] {
         std::string s;
         for (int i = 0; i < 100; i++) s += "\u0436";
         return s;
       }(),
       0},
      {"a\tb", 2},
      {"a\nb", 2},
      {"ab\u202e", 2},
      {"ab\u2066", 2},
      {std::string(120, 'a') + "\u202e", 2},
      {"\xff", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(checkFavoriteName(c.name), c.want) << c.name.size();
}

using RenameCmds = Commanded<RecFavoriteRenamer, RecToastCloser>;

TEST(RenameTest, SaveUndoAndErrors) {
  RenameCmds cmd;
  DiscoverRig g(&cmd);
  g.r.model = ModelOf({Station("st_1", "Radio One")}, {"st_1"});
  g.r.Build();
  // startRename needs a live frame, so it runs through InFrame; the dialog shows up in the build
  // after it.
  g.InFrame([&](frame& f) { g.ds->startRename(g.r.panel, f, g.r.model.Stations[0]); });
  g.r.Build();
  ASSERT_TRUE(g.r.Has("renamedlg"));
  EXPECT_EQ(g.r.panel.renameText, "Radio One");
  EXPECT_FALSE(g.r.Has("renamereset")) << "no custom name: no reset";
  // Text set directly on the panel is checked at the next build, which then updates the error line
  // and the Save button.
  g.r.panel.renameText = std::string(101, 'x');
  g.r.Build();
  EXPECT_EQ(g.r.Find("renameerr").Text(), "Use 100 characters or fewer.");
  EXPECT_TRUE(g.r.Find("renamesave").Disabled());
  g.r.panel.renameText = "ab\u202e";
  g.r.Build();
  EXPECT_EQ(g.r.Find("renameerr").Text(), "The name has characters that are not allowed.");
  // Clicked on purpose while disabled: no command may go out and the dialog must stay for the next
  // correction.
  g.r.h.Click("renamesave");
  g.r.Build();
  EXPECT_TRUE(cmd.calls.empty()) << "Save does nothing with an error";
  g.r.panel.renameText = std::string(100, 'x');
  g.r.Build();
  EXPECT_FALSE(g.r.Has("renameerr"));
  g.r.h.Click("renamesave");
  g.r.Build();
  EXPECT_THAT(cmd.calls, ElementsAre("RenameFavorite st_1 " + std::string(100, 'x')));
  EXPECT_FALSE(g.r.Has("renamedlg"));
  g.r.Build();
  EXPECT_EQ(g.r.h.Focused(), "row:st_1") << "the list focus moves to the favourite's row";
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("toast:rename"));
  // Emptied so that the last check sees just what Undo causes.
  cmd.calls.clear();
  // Undo sends back the earlier custom name. There was none, so the command carries an empty name,
  // and the toast is closed after it.
  g.r.h.Click(g.r.h.ByLabel("Undo").front().Key());
  EXPECT_THAT(cmd.calls, ElementsAre("RenameFavorite st_1 ", "ToastClosed rename"))
      << "undoing a first rename clears the custom name";
}

TEST(RenameTest, ARefusalReopensWithTheTypedTextUntilItChanges) {
  RenameCmds cmd;
  DiscoverRig g(&cmd);
  g.r.model = ModelOf({Station("st_1", "Radio One")}, {"st_1"});
  g.r.model.FavoriteNames["st_1"] = {.Name = "Mine", .CatalogName = "Radio One", .Custom = true};
  g.r.Build();
  g.InFrame([&](frame& f) { g.ds->startRename(g.r.panel, f, g.r.model.Stations[0]); });
  g.r.Build();
  EXPECT_EQ(g.r.panel.renameText, "Mine");
  ASSERT_TRUE(g.r.Has("renamereset"));
  // This text passes the page's own name rule, so the dialog closes on Save and the error can only
  // come from the model afterwards.
  g.r.panel.renameText = "Shell says no";
  g.r.Build();
  g.r.h.Click("renamesave");
  g.r.Build();
  EXPECT_FALSE(g.r.Has("renamedlg"));
  // The refusal arrives after the dialog has closed. The page has to remember the typed text,
  // since the model still holds "Mine". RenameError is not cleared for the rest of the test, so
  // the page must also remember that it has already handled it; otherwise the error would return
  // after typing and the dialog after Cancel.
  g.r.model.RenameError = "invalid";
  g.r.Build();
  g.r.Build();
  ASSERT_TRUE(g.r.Has("renamedlg"));
  EXPECT_EQ(g.r.panel.renameText, "Shell says no");
  EXPECT_EQ(g.r.Find("renameerr").Text(), "The name has characters that are not allowed.");
  g.r.panel.renameText = "Other";
  g.r.Build();
  EXPECT_FALSE(g.r.Has("renameerr"));
  g.r.h.Click("renamecancel");
  g.r.Build();
  g.r.Build();
  EXPECT_FALSE(g.r.Has("renamedlg")) << "it reopens once only";
}

TEST(StartChipsTest, ChipsChooseTheModeAndTheGenreShelfHoldsEight) {
  DiscoverRig g;
  g.r.panel.tab = tabStart;
  const char* genres[] = {"jazz", "rock",  "pop",    "blues",   "country", "classical",
                          "folk", "metal", "reggae", "hip-hop", "ambient", "techno"};
  std::vector<catalog::Station> st;
  // Twelve stations with a genre of their own each, more than the shelf holds, so the limit of
  // eight is really reached.
  for (int i = 0; i < 12; i++) {
    catalog::Station s = Station("g" + std::to_string(i), "S" + std::to_string(i), genres[i]);
    s.GenreIDs = {genres[i]};
    st.push_back(s);
  }
  g.r.model = ModelOf(st);
  g.r.Build();
  g.r.Build();
  ASSERT_TRUE(g.r.Has("disc:all"));
  EXPECT_TRUE(g.r.Find("disc:all").Selected());
  g.r.h.Click("disc:radio");
  g.r.Build();
  EXPECT_EQ(g.r.panel.discType, 1);
  EXPECT_TRUE(g.r.Has("wtag:jazz"));
  int chips = 0;
  // Counts over all twelve genres, because the test fixes how many chips show but, apart from
  // jazz, not which ones.
  for (const char* id : genres) chips += g.r.Has(std::string("wtag:") + id) ? 1 : 0;
  EXPECT_EQ(chips, 8);
  g.r.h.Click("allcats");
  g.r.Build();
  EXPECT_EQ(g.r.Find("allcats").Label(), "Hide categories");

  // Without podcasts there is nothing to choose between. The build removes the chips and also puts
  // discType back to 0, so a radio choice made earlier does not linger as a filter the user cannot
  // see.
  g.podcasts = false;
  g.r.Build();
  EXPECT_FALSE(g.r.Has("disc:all"));
  EXPECT_EQ(g.r.panel.discType, 0);
}

}  // namespace
}  // namespace sonavel::ui
