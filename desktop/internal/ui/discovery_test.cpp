// Discovery headless: the popular block's titles, pill, options and
// choices; the podcast language and the requests it drives; the podcast
// categories shelf; the discovery categories, their names, visibility,
// counting, and the category page's paging and inner Back steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/categories.h"
#include "ui/discover_shelves.h"
#include "ui/fold.h"
#include "ui/podui_discover.h"
#include "ui/popular.h"
#include "ui/popular_names.h"
#include "ui/settings.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using ::testing::ElementsAre;

// Records each command as one string in call order, so a test can compare the whole list or count
// by prefix. Arguments are joined by spaces, except in LoadPodcastTrending, which joins language
// and category with a slash: "de/0".
struct DiscoveryCmds : FakeCommands, podDiscoverer, categoryCommands, popularLocaleSetter {
  void LoadPodcastCategories() override { calls.push_back("LoadPodcastCategories"); }
  void LoadPodcastTrending(const std::string& lang, int cat) override {
    calls.push_back("LoadPodcastTrending " + lang + "/" + std::to_string(cat));
  }
  void CloseCategory() override { calls.push_back("CloseCategory"); }
  void LoadCategories(const std::string& rev) override { calls.push_back("LoadCategories " + rev); }
  // The " more" suffix is added only for a follow-up request, so counting "LoadCategoryPodcasts
  // news de" takes in both forms.
  void LoadCategoryPodcasts(const std::string& id, const std::string& lang, bool more) override {
    calls.push_back("LoadCategoryPodcasts " + id + " " + lang + (more ? " more" : ""));
  }
  // The tests read the number as the total wanted, not as an addition: with 12 stations loaded the
  // request is 62, with 62 loaded it is 112.
  void MoreCategoryStations(const std::string& id, int64_t wanted) override {
    calls.push_back("MoreCategoryStations " + id + " " + std::to_string(wanted));
  }
  void OpenCategory(const std::string& id, const std::string& country) override {
    calls.push_back("OpenCategory " + id + " " + country);
  }
  // Reports success every time, so the tests here see only the path where the choice was accepted.
  base::Result<void> SetPopularLocale(const std::string& c, const std::string& l) override {
    calls.push_back("SetPopularLocale " + c + " " + l);
    return {};
  }
  // Matches by prefix: "MoreCategoryStations" counts requests for every category and size, while a
  // longer prefix narrows the count to one. A full command also matches any longer one that starts
  // with it.
  int Count(std::string_view prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// Joins a panel to state the test can edit. The panel's callbacks capture this and return copies
// of the fields, so a change to v, cats, podcasts or srcCats shows the next time the panel asks.
// Because of that captured pointer, a rig must stay where it was built and not be copied or moved.
struct DiscoveryRig {
  explicit DiscoveryRig(Commands* cmd) : r(cmd) {
    auto s = std::make_unique<discoverScreens>();
    // Taken before the move below: the panel then owns the screens, and ds is only a borrowed
    // pointer that holds while the panel keeps this same object.
    ds = s.get();
    r.panel.screens = std::move(s);
    r.panel.Podcasts = [this] { return podcasts; };
    r.panel.Pod = [this] { return std::optional<PodView>(v); };
    r.panel.Categories = [this] { return std::optional<CategoryView>(cats); };
    r.panel.SourceCategories = [this] { return srcCats; };
    r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
    std::vector<catalog::Station> st;
    for (int i = 1; i <= 8; i++) {
      st.push_back(Station("st_" + std::to_string(i), "Radio " + std::to_string(i)));
    }
    r.model = ModelOf(st);
    v.Search.Available = true;
  }
  // Runs one step inside a fresh frame, for tests that call a single method instead of building
  // the whole panel. The view holds step by reference, so it must not be run again after this
  // returns; a test that clicks in the result afterwards needs its own Build with captures that
  // live long enough.
  void InFrame(const std::function<void(frame&)>& step) {
    r.h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, r.model, BasePalette(false));
      // The callbacks set in the constructor serve the panel; a frame made by hand needs the two
      // switches copied in as well, or the step would not follow the test's values.
      f.podcasts = podcasts;
      f.srcCats = srcCats;
      step(f);
    });
  }
  PanelRig r;
  discoverScreens* ds = nullptr;
  bool podcasts = true, srcCats = false;
  PodView v;
  CategoryView cats;
};

// ---- the popular block ----

TEST(PopularTest, TitlesFollowTheHeader) {
  // Header picks the parts of the title: 1 gives country and language, 2 the country, 3 the
  // language, 4 the plain title. 9 shows that an unknown value also ends at the plain title. The
  // names follow the interface language, so DE reads "Германия" under "ru".
  app::PopularBlock b{.Country = "DE", .Language = "de"};
  struct Case {
    std::string lang;
    int header;
    std::string want;
  } cases[] = {
      {"en", 1, "Popular in Germany · German"},
      {"en", 2, "Popular in Germany"},
      {"en", 3, "Popular in German"},
      {"en", 4, "Popular stations"},
      {"en", 9, "Popular stations"},
      {"ru", 2, "Популярное: Германия"},
  };
  for (const Case& c : cases) {
    b.Header = c.header;
    EXPECT_EQ(popularTitle(stringsFor(c.lang), c.lang, b), c.want) << c.header;
  }
  b.Header = 2;
  b.Country = "QQ";
  EXPECT_EQ(popularTitle(stringsFor("en"), "en", b), "Popular in QQ") << "a code without a name";
}

TEST(PopularTest, ANarrowPillDropsTheLanguageOnly) {
  // The result is a pair of text and line count. At width 400 the full title stays; at 150 the " ·
  // German" part goes and the country title stays on one line.
  app::PopularBlock b{.Header = 1, .Country = "DE", .Language = "de"};
  const strs& en = stringsFor("en");
  std::string full = popularTitle(en, "en", b);
  EXPECT_EQ(popularPillTitle(en, 1, full, 400, b).first, full);
  auto [narrow, lines] = popularPillTitle(en, 1, full, 150, b);
  EXPECT_EQ(narrow, "Popular in Germany");
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(popularPillTitle(en, 2, full, 150, b).second, 2) << "large text takes two lines";
  // This title has no language part left to drop, so even a width of 60 returns it whole.
  b.Header = 2;
  std::string country = popularTitle(en, "en", b);
  EXPECT_EQ(popularPillTitle(en, 1, country, 60, b).first, country) << "never shortened";
}

TEST(PopularTest, OptionsAddStationCodesKeepManualOnesAndSortByLabel) {
  // A station's language is cut to its base and lower-cased: "pt-BR" becomes "pt" and "FIL"
  // becomes "fil". "toolong-x" has a base too long for a language code, so it adds no option.
  std::vector<pickOption> langs = languageCodeOptions({"pt-BR", "toolong-x", "FIL"}, "en", "");
  auto has = [](const std::vector<pickOption>& o, std::string_view code) {
    return std::any_of(o.begin(), o.end(), [&](const pickOption& p) { return p.code == code; });
  };
  EXPECT_TRUE(has(langs, "pt"));
  EXPECT_TRUE(has(langs, "fil"));
  EXPECT_FALSE(has(langs, "toolong"));
  EXPECT_FALSE(has(langs, "pt-BR"));
  // Country codes are upper-cased, so a station's "de" is found as "DE". The last argument is the
  // manual choice, which must stay listed or the picker could not show what is set.
  std::vector<pickOption> cs = countryCodeOptions({"de"}, "en", "QQ");
  EXPECT_TRUE(has(cs, "DE"));
  EXPECT_TRUE(has(cs, "QQ")) << "a manual country no table knows is kept";
  for (size_t i = 1; i < cs.size(); i++) {
    EXPECT_LE(fold(cs[i - 1].label), fold(cs[i].label)) << "by folded label";
  }
  std::set<std::string> same = {"B2", "A1"};
  // The label callback gives both codes the same label, which leaves the code as the only thing
  // that can order them.
  auto byCode = sortedOptions(
      same, "en", [](std::string_view, std::string_view) { return std::string("Same"); }, {});
  EXPECT_EQ(byCode[0].code, "A1") << "equal labels by code";
}

TEST(PopularTest, TheSnapshotOrTheModelGivesTheViewAndTheCredit) {
  app::Model m = ModelOf({Station("st_1", "A")});
  m.Popular = {.Header = 2, .Country = "DE", .Source = "server"};
  // A null snapshot makes the model's own block the source of the view. The credit then depends on
  // Source: "server" has it, "os" does not.
  popularView v = popularViewOf(nullptr, m);
  EXPECT_TRUE(v.Attribution) << "the model's block is credited for server";
  m.Popular.Source = "os";
  EXPECT_FALSE(popularViewOf(nullptr, m).Attribution);
  // The second half of the pair tells whether the snapshot held a block, so a caller must check it
  // before using the view.
  auto [bad, ok] = popularViewFromSnapshot(pluginhost::Snapshot{}, m.Stations);
  EXPECT_FALSE(ok) << "no block in the snapshot";
}

TEST(PopularTest, TheListsAreKeptWhileNothingChanges) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.r.model.Popular = {.Header = 2, .Country = "DE", .ManualCountry = ""};
  g.InFrame([&](frame& f) {
    g.ds->popularPopover(g.r.panel, f, g.r.model.Popular, [](auto&, auto&) {});
  });
  // builds counts how often the option lists were made. Each InFrame makes a new frame, so lists
  // that survive the second call must be held by the screens and not by the frame.
  EXPECT_EQ(g.ds->picks.builds, 1);
  g.InFrame([&](frame& f) {
    g.ds->popularPopover(g.r.panel, f, g.r.model.Popular, [](auto&, auto&) {});
  });
  EXPECT_EQ(g.ds->picks.builds, 1) << "the lists are kept while nothing changed";
  EXPECT_EQ(g.r.h.Find("pick:popcountry").Exists(), true);
  EXPECT_NE(g.r.h.Find("pick:poplanguage").AllText().find("Automatic"), std::string::npos);
}

// A choice in the popular block's pickers sends the other half as it
// stands ("auto" when not chosen); the podcast pill's country choice resets
// the language to "auto", and its language choice keeps the country.
TEST(PopularTest, PickingSendsTheOtherChoiceAsItStands) {
  // With pill set, the case goes through podPill, otherwise through popularPopover. Rows one and
  // three differ only in this: choosing France with a manual "de" sends "FR de" from the block but
  // "FR auto" from the pill.
  struct Case {
    bool pill;
    std::string manualCountry, manualLanguage;
    std::string picker, typed, want;
  } cases[] = {
      {false, "", "de", "popcountry", "Fra", "SetPopularLocale FR de"},
      {false, "", "", "poplanguage", "Ital", "SetPopularLocale auto it"},
      {true, "", "de", "popcountry", "Fra", "SetPopularLocale FR auto"},
      {true, "FR", "", "poplanguage", "Ital", "SetPopularLocale FR it"},
  };
  for (const Case& c : cases) {
    DiscoveryCmds cmd;
    DiscoveryRig g(&cmd);
    std::vector<catalog::Station> st;
    // Gives the model one station for each country and language pair, among them the FR and it
    // that the typed "Fra" and "Ital" are meant to reach.
    for (auto [cc, lang] : {std::pair{"DE", "de"}, {"FR", "fr"}, {"IT", "it"}}) {
      catalog::Station s = Station("st_" + std::string(lang), "Radio " + std::string(cc));
      s.CountryCode = cc;
      s.Languages = {lang};
      st.push_back(s);
    }
    g.r.model = ModelOf(st);
    g.r.model.Popular = {.Header = 2,
                         .Country = "DE",
                         .ManualCountry = c.manualCountry,
                         .ManualLanguage = c.manualLanguage};
    // Starts with the pill's picker already open, so the cases need no click on the pill first.
    // The block's cases do not go through the pill.
    g.ds->podPickOpen = true;
    g.r.h.Build([&](tk::Ctx& ctx) {
      frame f = MakeFrame(ctx, g.r.model, BasePalette(false));
      f.podcasts = true;
      ctx.Root().Children([&] {
        if (c.pill) {
          g.ds->podPill(g.r.panel, f, "de", popularView{.block = g.r.model.Popular});
        } else {
          // The popover hands its choice to a callback, which the test forwards to
          // setPopularLocale so that a command is recorded. podPill takes no callback and sends
          // the choice itself.
          g.ds->popularPopover(g.r.panel, f, g.r.model.Popular,
                               [&](const std::string& country, const std::string& language) {
                                 g.ds->setPopularLocale(g.r.panel, country, language);
                               });
        }
      });
    });
    g.r.h.Frame();
    g.r.h.Render();
    g.r.h.Frame();
    // Goes through the picker as a user would: the click enters the field, the text narrows the
    // options, Down moves to the match and Enter takes it.
    g.r.h.Click(c.picker + ":field");
    g.r.h.Frame();
    g.r.h.Type(c.typed);
    g.r.h.Frame();
    g.r.h.PressKey(tk::key::Down);
    g.r.h.PressKey(tk::key::Enter);
    // ElementsAre with one entry also proves that nothing else was sent, neither while typing nor
    // for the other picker.
    EXPECT_THAT(cmd.calls, ElementsAre(c.want)) << (c.pill ? "pill " : "block ") << c.picker;
  }
}

// ---- the podcast language ----

TEST(PodLanguageTest, ManualThenCountryThenDetected) {
  // A manual language decides alone: "pt-BR" gives "pt", and the unusable "english" gives an empty
  // result without falling back to DE. A manual country replaces the detected one even when
  // unknown, so XX over DE is empty, while "auto" counts as not chosen. An English-speaking
  // country yields to a detected language (GB with "de-AT" gives "de", US with "es" gives "es"),
  // but BR beats a detected "en".
  struct Case {
    std::string manualLang, lang, manualCountry, country, want;
  } cases[] = {
      {"pt-BR", "", "DE", "US", "pt"}, {"english", "", "DE", "US", ""},
      {"", "de-AT", "GB", "", "de"},   {"", "en", "BR", "", "pt"},
      {"", "", "XX", "DE", ""},        {"", "", "auto", " br ", "pt"},
      {"auto", "FIL", "", "", "fil"},  {"", "", "", "BE", "nl"},
      {"", "", "", "LU", "fr"},        {"", "", "", "CH", "de"},
      {"", "", "US", "", "en"},        {"", "es", "US", "", "es"},
  };
  for (const Case& c : cases) {
    app::PopularBlock b{.Country = c.country,
                        .Language = c.lang,
                        .ManualCountry = c.manualCountry,
                        .ManualLanguage = c.manualLang};
    EXPECT_EQ(podLanguageOf(b), c.want)
        << c.manualLang << "|" << c.lang << "|" << c.manualCountry << "|" << c.country;
  }
  // The country code is trimmed and matched without regard to case; a country without an entry
  // gives an empty language.
  EXPECT_EQ(podLanguageForCountry(" jp "), "ja");
  EXPECT_EQ(podLanguageForCountry("ZZ"), "");
}

TEST(PodDiscoveryTest, TrendingIsAskedOncePerLanguageAndCategory) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.r.model.Popular = {.Header = 2, .Country = "DE"};
  // The step runs every frame, so it must remember the language and category it last asked for.
  // Three frames with DE make one request for "de/0", and no categories request while discType has
  // its starting value.
  for (int i = 0; i < 3; i++) g.InFrame([&](frame& f) { g.ds->podDiscoverStep(g.r.panel, f); });
  EXPECT_THAT(cmd.calls, ElementsAre("LoadPodcastTrending de/0"));
  // A manual country changes the podcast language from de to fr, and that new pair is asked for on
  // the next frame.
  g.r.model.Popular.ManualCountry = "FR";
  g.InFrame([&](frame& f) { g.ds->podDiscoverStep(g.r.panel, f); });
  EXPECT_EQ(cmd.calls.back(), "LoadPodcastTrending fr/0");
  // The retry skips the memory of what was asked; otherwise a failed load for the same pair could
  // not be repeated.
  g.ds->retryTrending(g.r.panel, "fr", 0);
  EXPECT_EQ(cmd.Count("LoadPodcastTrending fr/0"), 2) << "Try again always asks";
  g.r.panel.discType = 1;
  cmd.calls.clear();
  // The language changes to Italian while in radio mode. Nothing may be sent now, but the change
  // must not be lost: switching to podcasts below sends it.
  g.r.model.Popular.ManualCountry = "IT";
  g.InFrame([&](frame& f) { g.ds->podDiscoverStep(g.r.panel, f); });
  EXPECT_TRUE(cmd.calls.empty()) << "radio mode asks nothing";
  g.r.panel.discType = 2;
  g.InFrame([&](frame& f) { g.ds->podDiscoverStep(g.r.panel, f); });
  g.InFrame([&](frame& f) { g.ds->podDiscoverStep(g.r.panel, f); });
  // Two frames in podcast mode still give each request once, with the categories ahead of the
  // trending list.
  EXPECT_THAT(cmd.calls, ElementsAre("LoadPodcastCategories", "LoadPodcastTrending it/0"));
}

TEST(PodDiscoveryTest, CategoriesShelfStatesByError) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  struct Case {
    bool available;
    std::string err;
    bool loading;
    std::string text;
    bool retry;
  } cases[] = {
      {false, "", false, "Podcast categories are not available now.", false},
      {true, "offline", false, "Podcast categories need a network.", true},
      {true, "rate", false, "Too many requests. Try again in a minute.", false},
      {true, "down", false, "Podcast categories are not available now.", true},
      {true, "", true, "Loading…", false},
      {true, "", false, "", false},
  };
  // With no categories held, the heading appears exactly when there is a message, so the last row,
  // with no error and no loading, draws no heading. Retry is offered for "offline" and "down", but
  // not for "rate", where the text asks the user to wait.
  for (const Case& c : cases) {
    g.v.Search.Available = c.available;
    g.v.Categories = {.Loading = c.loading, .Err = c.err};
    g.InFrame([&](frame& f) { g.ds->podCategoriesShelf(g.r.panel, f); });
    EXPECT_EQ(g.r.h.Find("podcatshead").Exists(), !c.text.empty()) << c.err;
    if (!c.text.empty()) {
      EXPECT_NE(g.r.h.Find("podcatsmsg").AllText().find(c.text), std::string::npos) << c.err;
    }
    EXPECT_EQ(g.r.h.Find("podcatsretry").Exists(), c.retry) << c.err;
  }
  g.v.Search.Available = true;
  // Items win over the error: the chips are drawn and the message is left out, so a failed refresh
  // does not take away what the user already had.
  g.v.Categories = {.Items = {{.ID = 26, .Name = "Music"}}, .Err = "offline"};
  g.InFrame([&](frame& f) { g.ds->podCategoriesShelf(g.r.panel, f); });
  EXPECT_TRUE(g.r.h.Find("pcat:26").Exists()) << "held categories stay on an error";
  EXPECT_FALSE(g.r.h.Find("podcatsmsg").Exists());
}

TEST(PodDiscoveryTest, StartingACategorySetsTheFilterOrTheQuery) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  // With srcCats off, the category's name becomes a podcast search, and that search is recorded.
  g.InFrame([&](frame& f) { g.ds->startPodCategory(g.r.panel, f, 26, "Music"); });
  EXPECT_EQ(g.r.panel.query, "Music");
  EXPECT_EQ(g.r.panel.scope, scopePodcasts);
  EXPECT_THAT(cmd.calls, ElementsAre("RecordSearch Music"));
  EXPECT_TRUE(g.ds->podCategoryActive(g.r.panel));
  // The category counts as active while the trimmed query still equals its name, so a trailing
  // space keeps it and one deleted letter ends it.
  g.r.panel.query = "Music ";
  EXPECT_TRUE(g.ds->podCategoryActive(g.r.panel)) << "trimmed";
  g.r.panel.query = "Musi";
  EXPECT_FALSE(g.ds->podCategoryActive(g.r.panel)) << "an edited query ends the category";

  // With srcCats on, the same call sets a filter instead. It replaces the earlier genre filter,
  // empties the query and ends the open filter picking, so none of these can narrow the results as
  // well.
  g.srcCats = true;
  g.r.panel.picking = filterGenre;
  g.r.panel.filters = filterSet{}.with(filterGenre, "jazz");
  g.InFrame([&](frame& f) { g.ds->startPodCategory(g.r.panel, f, 26, "Music"); });
  EXPECT_EQ(g.r.panel.filters, filterSet{}.with(filterPodcat, "26"));
  EXPECT_TRUE(g.r.panel.query.empty());
  EXPECT_EQ(g.r.panel.picking, filterNone);
  EXPECT_TRUE(g.ds->podCategoryActive(g.r.panel));
  PodCategory active;
  // The filter holds only the ID, so the name is looked up in the loaded categories: "Musique"
  // comes back although the category was started as "Music".
  g.v.Categories.Items = {{.ID = 26, .Name = "Musique"}};
  g.InFrame([&](frame& f) { active = g.ds->activePodCat(g.r.panel, f); });
  EXPECT_EQ(active.ID, 26);
  EXPECT_EQ(active.Name, "Musique");
  // The filter is text and may hold any digits. This one has 25, while int64 ends at 19, so the ID
  // must read as 0 and not as a wrapped number.
  g.r.panel.filters.podcat = "1234567890123456789012345";
  g.InFrame([&](frame& f) { active = g.ds->activePodCat(g.r.panel, f); });
  EXPECT_EQ(active.ID, 0) << "past int64 reads 0";
}

TEST(PodDiscoveryTest, TrendingShelfShowsMessagesOnlyOnThePodcastsChip) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.r.model.Popular = {.Header = 2, .Country = "DE"};
  DiscoverShelf local;
  local.ID = "trend";
  local.Template = "T8";
  local.Title.Key = "T8";
  local.local = true;
  // Lang is "de" to agree with the country DE set above, so the error belongs to the language
  // being shown.
  g.v.Trending = {.Lang = "de", .Cat = 0, .Err = "offline"};
  // Starts as true so that the false checked below can only come from the call.
  bool drawn = true;
  g.InFrame([&](frame& f) { drawn = g.ds->trendingShelf(g.r.panel, f, local); });
  EXPECT_FALSE(drawn);
  EXPECT_FALSE(g.r.h.Find("trendmsg").Exists()) << "the All chip shows no message";
  g.r.panel.discType = 2;
  // A view that outlives this call, so that the harness can click in it.
  g.r.h.Build([&g, local](tk::Ctx& c) {
    frame f = MakeFrame(c, g.r.model, BasePalette(false));
    f.podcasts = true;
    g.ds->trendingShelf(g.r.panel, f, local);
  });
  EXPECT_TRUE(g.r.h.Find("podpill").Exists());
  EXPECT_NE(g.r.h.Find("trendmsg").AllText().find("Trending podcasts need a network."),
            std::string::npos);
  // The retry asks for the language and category on show, here de and 0.
  g.r.h.Click("trendretry");
  EXPECT_EQ(cmd.calls.back(), "LoadPodcastTrending de/0");
  // The same answer with neither an error nor shows: this is an empty result, with its own
  // message.
  g.v.Trending = {.Lang = "de", .Cat = 0};
  g.InFrame([&](frame& f) { drawn = g.ds->trendingShelf(g.r.panel, f, local); });
  EXPECT_NE(g.r.h.Find("trendmsg").AllText().find("No podcasts in this language"),
            std::string::npos);
  g.r.panel.discType = 1;
  g.InFrame([&](frame& f) { drawn = g.ds->trendingShelf(g.r.panel, f, local); });
  EXPECT_FALSE(g.r.h.Find("trendhead").Exists()) << "radio: nothing";
}

// ---- discovery categories ----

TEST(CategoryNameTest, TagThenBaseThenSameBaseThenEnglish) {
  // One category is reused with new names per row, all read for "pt-BR". The order is exact tag,
  // base "pt", another "pt" region, then English, and last an empty string. With pt-PT and pt-AO
  // both present AO wins, as the map holds it first. An empty name counts as missing, so the last
  // row goes on to "EN".
  contracts::sources::Category c{.ID = "x"};
  struct Case {
    std::map<std::string, std::string> names;
    std::string want;
  } cases[] = {
      {{{"pt-BR", "BR"}, {"pt", "PT"}, {"en", "EN"}}, "BR"},
      {{{"pt", "PT"}, {"en", "EN"}}, "PT"},
      {{{"pt-PT", "PTPT"}, {"pt-AO", "AO"}, {"en", "EN"}}, "AO"},
      {{{"de", "DE"}, {"en", "EN"}}, "EN"},
      {{{"de", "DE"}}, ""},
      {{{"pt-BR", ""}, {"pt", ""}, {"en", "EN"}}, "EN"},
  };
  for (const Case& k : cases) {
    c.Names = k.names;
    EXPECT_EQ(categoryName(c, "pt-BR"), k.want);
  }
  // Some categories borrow the icon of a genre with another name; "news" keeps its own.
  EXPECT_EQ(categoryIconGenre("music"), "jazz");
  EXPECT_EQ(categoryIconGenre("stories"), "audiobooks");
  EXPECT_EQ(categoryIconGenre("learning"), "talk");
  EXPECT_EQ(categoryIconGenre("news"), "news");
}

// Copies the IDs out while the frame is alive, so the tests compare plain strings and hold no
// pointers from visibleCategories.
std::vector<std::string> Visible(DiscoveryRig& g) {
  std::vector<std::string> out;
  g.InFrame([&](frame& f) {
    for (const auto* c : g.ds->visibleCategories(g.r.panel, f, g.cats)) out.push_back(c->ID);
  });
  return out;
}

TEST(CategoriesTest, VisibleCategoriesByModeAndCounts) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.r.panel.discType = 1;
  EXPECT_THAT(Visible(g), ElementsAre("music")) << "before the counts only music";
  // A count above zero makes a category visible, so news and sports appear and kids with 0 stays
  // hidden. Music needs no count, and learning stays out of radio mode even with 9.
  g.cats.Radio = {{"news", 3}, {"sports", 1}, {"learning", 9}, {"kids", 0}};
  EXPECT_THAT(Visible(g), ElementsAre("music", "news", "sports"))
      << "learning has no radio rule entries";
  g.r.panel.discType = 2;
  EXPECT_TRUE(Visible(g).empty()) << "podcasts not offered";
  // Podcast mode does not look at the radio counts: once podcasts are offered, all eight
  // categories appear, including kids with its radio count of 0.
  g.cats.PodcastsOffered = true;
  std::vector<std::string> pods = Visible(g);
  EXPECT_EQ(pods.size(), 8u);
  // Type 0 covers radio and podcasts together, so learning comes in by its podcast side.
  g.r.panel.discType = 0;
  EXPECT_THAT(Visible(g), ::testing::Contains("learning"));
  // With podcasts switched off, mode 2 gives the same list as radio, even though PodcastsOffered
  // is still true.
  g.podcasts = false;
  g.r.panel.discType = 2;
  EXPECT_THAT(Visible(g), ElementsAre("music", "news", "sports")) << "podcasts off: radio";
}

TEST(CategoriesTest, CountsAreAskedOncePerRevision) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  // The shelf is built every frame, so the request is tied to the catalog's revision: three frames
  // at "a" ask once, and "b" asks once more.
  g.r.model.Catalog = std::make_shared<catalog::Facets>(catalog::Facets{.Revision = "a"});
  for (int i = 0; i < 3; i++)
    g.InFrame([&](frame& f) { g.ds->unifiedCategoriesShelf(g.r.panel, f); });
  g.r.model.Catalog = std::make_shared<catalog::Facets>(catalog::Facets{.Revision = "b"});
  g.InFrame([&](frame& f) { g.ds->unifiedCategoriesShelf(g.r.panel, f); });
  g.InFrame([&](frame& f) { g.ds->unifiedCategoriesShelf(g.r.panel, f); });
  EXPECT_THAT(cmd.calls, ElementsAre("LoadCategories a", "LoadCategories b"));
  EXPECT_TRUE(g.r.h.Find("ucat:music").Exists());
  EXPECT_EQ(g.r.h.Find("ucat:music").Label(), "Open category Music");
}

// Makes a page as a load would deliver it: loaded is how many stations are held, total how many
// exist. A total above loaded leaves more to page in.
std::shared_ptr<CategoryPage> PageOf(const std::string& id, int loaded, int total) {
  auto p = std::make_shared<CategoryPage>();
  p->ID = id;
  p->Total = total;
  for (int i = 0; i < loaded; i++) {
    p->Stations.push_back(Station("c" + std::to_string(i), "Cat " + std::to_string(i)));
  }
  return p;
}

TEST(CategoryPageTest, TheStationListPagesOncePerLoadedCount) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.srcCats = true;
  g.r.model.Popular = {.Header = 2, .Country = "DE"};
  // The country sent with the request comes from the popular block, here DE.
  g.InFrame([&](frame& f) { g.ds->openCategory(g.r.panel, f, "news"); });
  EXPECT_THAT(cmd.calls, ElementsAre("OpenCategory news DE"));
  // Plays the answer to OpenCategory: 12 of 200 stations have arrived. From here the test builds
  // the whole panel, so paging and Back run as they do in use.
  g.cats.Page = PageOf("news", 12, 200);
  g.r.h.Resize({360, 300});  // a low window: the overview scrolls
  g.r.h.Advance(std::chrono::seconds(1));
  g.r.Build();
  ASSERT_TRUE(g.r.Has("catall:catst")) << "more than 4 stations: All";
  g.ds->pg.scroll.offset.y = 30;  // the overview scrolled a little
  g.r.Build();
  g.r.h.Frame();
  // Read back after the frames, since the layout may have adjusted the 30 set above; this settled
  // value is what Back must restore.
  const float overview = g.ds->pg.scroll.offset.y;
  g.r.h.Click("catall:catst");
  g.r.Build();
  EXPECT_EQ(g.ds->cat.list, "radio");
  g.r.Build();
  // 12 loaded plus a step of 50 makes 62. The further builds still hold 12 stations, so they must
  // not repeat the request.
  EXPECT_EQ(cmd.Count("MoreCategoryStations news 62"), 1) << "asked at once";
  g.r.Build();
  g.r.Build();
  EXPECT_EQ(cmd.Count("MoreCategoryStations"), 1) << "never twice for one count";
  // The larger answer allows the next request. At the end of the list 62 plus 50 gives 112, again
  // once over four builds.
  g.cats.Page = PageOf("news", 62, 200);
  g.r.panel.screens.get();
  g.ds->pg.scroll.offset.y = 1e6;  // to the end of the list
  for (int i = 0; i < 4; i++) g.r.Build();
  EXPECT_EQ(cmd.Count("MoreCategoryStations news 112"), 1);
  EXPECT_EQ(cmd.Count("MoreCategoryStations"), 2);

  // Back leaves the list for the overview where it was left, then closes
  // the page.
  g.r.h.PressKey(tk::key::Escape);
  g.r.Build();
  EXPECT_TRUE(g.ds->cat.list.empty());
  EXPECT_EQ(g.ds->pg.kind, pageCategory);
  // Makes sure the saved position was not the top, or the equality below would also hold for a
  // page that merely reset its scroll.
  EXPECT_GT(overview, 0);
  EXPECT_EQ(g.ds->pg.scroll.offset.y, overview);
  g.r.h.PressKey(tk::key::Escape);
  g.r.Build();
  EXPECT_EQ(cmd.Count("CloseCategory"), 1);
}

TEST(CategoryPageTest, FourStationsHaveNoAllAndPodcastStatesMapToMessages) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.srcCats = true;
  g.cats.PodcastsOffered = true;
  g.r.model.Popular = {.Header = 2, .Country = "DE"};
  g.InFrame([&](frame& f) { g.ds->openCategory(g.r.panel, f, "news"); });
  auto page = PageOf("news", 4, 4);
  // The station list is complete with 4 of 4, while the podcast part failed by rate limit: the two
  // halves of a page carry their own states.
  page->Podcasts = {.Lang = "de", .Err = "rate"};
  g.cats.Page = page;
  g.r.h.Advance(std::chrono::seconds(1));
  g.r.Build();
  EXPECT_TRUE(g.r.Has("cathd:catst"));
  EXPECT_FALSE(g.r.Has("catall:catst"));
  EXPECT_EQ(cmd.Count("LoadCategoryPodcasts news de"), 1);
  EXPECT_NE(g.r.Find("catpodmsg").AllText().find("Too many requests"), std::string::npos);
  EXPECT_FALSE(g.r.Has("catpodretry"));
  // Changes a copy and swaps the pointer, so whoever still holds the earlier page does not see it
  // change between builds.
  page = std::make_shared<CategoryPage>(*page);
  page->Podcasts = {.Lang = "de", .Err = "offline"};
  g.cats.Page = page;
  g.r.Build();
  EXPECT_TRUE(g.r.Has("catpodretry"));
  g.r.h.Click("catpodretry");
  EXPECT_EQ(cmd.Count("LoadCategoryPodcasts news de"), 2);
  page = std::make_shared<CategoryPage>(*page);
  // Three shows would fit without a list of their own; it is More that brings the All button.
  page->Podcasts = {
      .Lang = "de", .Shows = {{.Key = "a"}, {.Key = "b"}, {.Key = "c"}}, .More = true};
  g.cats.Page = page;
  g.r.Build();
  EXPECT_TRUE(g.r.Has("catall:catpod")) << "3 shows and More: All";
  // The podcast language becomes fr while the held answer still says de. The mismatch triggers a
  // new request and puts placeholders where the German shows were.
  g.r.model.Popular.ManualCountry = "FR";
  g.r.Build();
  EXPECT_EQ(cmd.Count("LoadCategoryPodcasts news fr"), 1) << "a new language asks again";
  EXPECT_TRUE(g.r.Has("catpodskel:0")) << "the old language's shows are hidden";
}

TEST(CategoryPageTest, AGenreChipClosesAllPagesIntoItsResults) {
  DiscoveryCmds cmd;
  DiscoveryRig g(&cmd);
  g.srcCats = true;
  g.cats.Genres = {{.ID = "jazz", .Count = 3}};
  g.InFrame([&](frame& f) { g.ds->openCategory(g.r.panel, f, "music"); });
  // The page has no stations at all, so the genre chip has to come from the genre counts and not
  // from the page's content.
  g.cats.Page = PageOf("music", 0, 0);
  g.r.h.Advance(std::chrono::seconds(1));
  g.r.Build();
  ASSERT_TRUE(g.r.Has("catg:jazz"));
  g.r.h.Click("catg:jazz");
  g.r.Build();
  // One click must do three things: leave the category page, set the genre filter for the results,
  // and send CloseCategory exactly once.
  EXPECT_EQ(g.ds->pg.kind, pageNone);
  EXPECT_EQ(g.r.panel.filters.genre, "jazz");
  EXPECT_EQ(cmd.Count("CloseCategory"), 1);
}

}  // namespace
}  // namespace sonavel::ui
