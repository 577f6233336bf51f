// The station index: folding, the token filter over the hay, the highlight
// position, the index's life with the station list, tags and their styles,
// and the filter set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/fold.h"
#include "ui/index.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using ::testing::ElementsAre;
using testsupport::ModelOf;
using testsupport::Station;

// Reduces a filter result to station IDs in their order, so a comparison checks both which
// stations were found and that list order was kept.
std::vector<std::string> IDs(const std::vector<const catalog::Station*>& v) {
  std::vector<std::string> out;
  for (const catalog::Station* s : v) out.push_back(s->ID);
  return out;
}

// Folding maps ß, æ, ø and ł to one character each instead of spelling them out, so ß never turns
// into "ss". A combining mark on its own disappears, which is why positions are counted in the
// folded text and not in the input.
TEST(FoldTest, CaseAndMarksGoCodePointsStay) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Café", "cafe"},
      {"ЁЛКА", "елка"},
      {"Йога", "иога"},
      {"Việt", "viet"},
      {"Ñandú", "nandu"},
      {"İstanbul", "istanbul"},
      {"Å", "a"},
      {"ß Æ Ø Ł", "ß æ ø ł"},
      {"ﬁ 한국 中国", "ﬁ 한국 中国"},
      {"e\xCC\x81", "e"},  // decomposed é: the lone mark folds away
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                         // a bad byte reads as U+FFFD
      {"  Rock FM ", "  rock fm "},  // nothing trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
}

// The bad-byte case separates characters from bytes: before the match the folded name holds B, a,
// d, U+FFFD and a space, so the answer is 5, while a UTF-8 byte offset would be 7. "straße" misses
// "Strasse" because ß is not expanded.
TEST(MatchAtTest, CodePointPositionOfTheTrimmedFoldedQuery) {
  struct Case {
    std::string name, query;
    int want;
  } cases[] = {
      {"Ёлка FM", " ёлка ", 0},
      {"Radio Ёлка", "ЕЛКА", 6},  // characters, not bytes
      {"Radio Ёлка", "   ", -1},
      {"Le Café Jazz", "cafe", 3},
      {"Radio İstanbul", "istanbul", 6},
      {"Йога FM", "иога", 0},
      {"Strasse", "straße", -1},
      {"Jazz Radio", "jazz radio", 0},
      {"Radio Jazz", "jazz radio", -1},  // the words must stand together
      {"Bad\xFF Radio", "radio", 5},     // U+FFFD counts as one
      {"", "a", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchAt(c.name, c.query), c.want) << c.name << "/" << c.query;
}

// Eight stations that differ in the part of the hay that finds them. Their order matters: expected
// results are in list order, and a later test relies on st_g standing at index 6.
struct IndexRig {
  std::vector<catalog::Station> stations;
  IndexRig() {
    catalog::Station a = Station("st_a", "Café del Mar", "chillout");
    catalog::Station b = Station("st_b", "Ёлка", "pop");
    catalog::Station c = Station("st_c", "Strasse Radio", "rock");
    catalog::Station d = Station("st_d", "Rock FM", "rock");
    catalog::Station e = Station("st_e", "Smooth Radio", "jazz");
    // The genre text alone would put only "jazz" into the hay; the identifier adds the
    // dictionary's English and Russian names, which the "джаз" query needs.
    e.GenreIDs = {"jazz"};
    catalog::Station f = Station("st_f", "Unnamed", "");
    // The only name besides "Unnamed" is German, yet queries in English and Russian must find it,
    // because every per-language name goes into the hay.
    f.Names = {{"de", "Deutschlandfunk"}};
    catalog::Station g = Station("st_g", "Talk One", "talk");
    g.Taglines = {{"ru", "Говорим"}, {"en", "We talk"}};
    catalog::Station h = Station("st_h", "Odd Tags", "");
    // The dictionary does not know this category, so the key itself becomes searchable text.
    h.Categories = {"zzunknownzz"};
    stations = {a, b, c, d, e, f, g, h};
  }
};

// A single index serves all the cases, so the changes of language between rows also exercise
// rebuilding the hay. For "jazz radio" both tokens must occur somewhere: st_c has "radio" but no
// "jazz", and only st_e has both.
TEST(StationIndexTest, FilterFindsByTokensInTheHay) {
  IndexRig r;
  app::Model m = ModelOf(r.stations);
  stationIndex idx(listKey{m.Stations});
  // The span views the storage of the same list the index was keyed with; `filter` requires its
  // own list.
  auto all = itemsOf(m.Stations);
  struct Case {
    std::string query, lang;
    std::vector<std::string> want;
  } cases[] = {
      {"cafe", "en", {"st_a"}},
      {"ЕЛКА", "en", {"st_b"}},
      {"ёлка", "en", {"st_b"}},
      {"straße", "en", {}},
      {"ock", "en", {"st_c", "st_d"}},
      {"jazz radio", "en", {"st_e"}},  // name holds Radio, genre jazz
      {"джаз", "en", {"st_e"}},        // the genre's Russian name in English too
      {"jazz", "ru", {"st_e"}},
      {"deutschlandfunk", "en", {"st_f"}},
      {"deutschlandfunk", "ru", {"st_f"}},
      {"говорим", "ru", {"st_g"}},  // the tagline of the language
      {"we talk", "ko", {"st_g"}},  // the English one when the language has none
      {"zzunknownzz", "en", {"st_h"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IDs(idx.filter(all, c.query, c.lang)), c.want) << c.query << " " << c.lang;
  }
  // The filter accepts scattered words but the highlight needs the whole phrase in the name, so a
  // station can be found without having a position to mark.
  EXPECT_EQ(matchAt("Smooth Radio", "jazz radio"), -1);
}

TEST(StationIndexTest, TypingBuildsTheHayOncePerListAndLanguage) {
  IndexRig r;
  app::Model m = ModelOf(r.stations);
  stationIndex idx(listKey{m.Stations});
  auto all = itemsOf(m.Stations);
  // A blank query gives the list as it is and builds nothing.
  EXPECT_EQ(idx.filter(all, "   ", "en").size(), all.size());
  EXPECT_EQ(idx.hayBuilds(), 0);
  // Had the blank query touched the memo, this flag would be set.
  EXPECT_FALSE(idx.have);
  for (std::string q : {"r", "ro", "roc", "rock"}) idx.filter(all, q, "en");
  EXPECT_EQ(idx.hayBuilds(), 1);
  // Four different queries mean four passes over the one hay that was built for the first of them.
  EXPECT_EQ(idx.filterRuns(), 4);
  // The same query again is the memo.
  EXPECT_THAT(IDs(idx.filter(all, "rock", "en")), ElementsAre("st_c", "st_d"));
  EXPECT_EQ(idx.filterRuns(), 4);
  // Another language rebuilds and does not answer from the other memo.
  EXPECT_THAT(IDs(idx.filter(all, "говорим", "en")), ElementsAre());
  EXPECT_THAT(IDs(idx.filter(all, "говорим", "ru")), ElementsAre("st_g"));
  // One build for English and one for Russian; the repeated "говорим" differs only in language, so
  // the memo has to compare both.
  EXPECT_EQ(idx.hayBuilds(), 2);
  EXPECT_EQ(idx.lang, "ru");
  // `foundAt` holds list positions beside the pointers in `found`: st_g is the seventh station,
  // hence 6.
  EXPECT_EQ(idx.foundAt, std::vector<int>{6});
}

TEST(StationIndexTest, FrameIndexLivesWithTheSharedList) {
  IndexRig r;
  testsupport::FakeCommands cmd;
  testsupport::PanelRig rig(&cmd);
  rig.model = ModelOf(r.stations, {"st_a"});
  rig.Build();
  stationIndex* first = rig.panel.idx.get();
  ASSERT_NE(first, nullptr);
  // Fills the memo, so that `have` shows below whether the index was kept or started again.
  first->filter(itemsOf(rig.model.Stations), "rock", "en");
  rig.Build();
  EXPECT_EQ(rig.panel.idx.get(), first) << "the same list keeps its index";
  EXPECT_TRUE(rig.panel.idx->have);
  // A new list with the same content starts over.
  rig.model.Stations = app::SharedList<catalog::Station>(r.stations);
  rig.Build();
  EXPECT_NE(rig.panel.idx.get(), first);
  EXPECT_FALSE(rig.panel.idx->have);
  // Keys compare storage, not content, so this holds for the new list although its stations equal
  // the old ones.
  EXPECT_TRUE(rig.panel.idx->key == listKey{rig.model.Stations});
  // Facets fill the tags once per revision of the same index.
  auto facets = std::make_shared<catalog::Facets>();
  facets->Revision = "r1";
  facets->Genres = {{"jazz", 12}, {"rock", 3}};
  rig.model.Catalog = facets;
  rig.Build();
  EXPECT_THAT(rig.panel.idx->tags, ElementsAre(tag{"jazz", 12}, tag{"rock", 3}));
  // Emptying the tags by hand makes a refill visible: with the revision still "r1" the next frame
  // must leave them empty.
  rig.panel.idx->tags.clear();
  rig.Build();
  EXPECT_TRUE(rig.panel.idx->tags.empty()) << "the same revision does not refill";
}

TEST(TagsTest, CloudStylesAndTheStableFallback) {
  std::vector<catalog::Station> st;
  // The ID comes from the size before the push, so each added station gets its own.
  auto add = [&](std::string genre, std::vector<std::string> ids) {
    catalog::Station s = Station("st_" + std::to_string(st.size()), "x", std::move(genre));
    s.GenreIDs = std::move(ids);
    st.push_back(s);
  };
  add("jazz", {"smooth"});
  add("pop", {"smooth"});
  add("jazz", {"blues"});
  add("rock", {"blues"});
  add("custom", {"blues"});
  add("nonsense", {"blues"});
  std::vector<tag> cloud = tagCloud(st);
  ASSERT_EQ(cloud.size(), 2u);
  // The cloud counts identifiers whatever the genre text says, so the "custom" and "nonsense"
  // stations count too: four for blues, two for smooth.
  EXPECT_EQ(cloud[0], (tag{"blues", 4}));
  tagStyles styles = buildTagStyles(st);
  EXPECT_EQ(styles.of("smooth"), genreOf("jazz")) << "a tie goes to the smaller genre text";
  // Only the jazz and rock stations vote for the style of blues, one each, since "custom" and
  // unknown texts are left out; the tie again goes to "jazz".
  EXPECT_EQ(styles.of("Blues"), genreOf("jazz")) << "folded";
  EXPECT_EQ(styles.of("Rock"), genreOf("rock")) << "the genre table first";
  EXPECT_EQ(styles.of(""), genreOf("pop")) << "the empty tag's fallback";
  // The fallback hashes the folded tag, so case cannot change the style.
  EXPECT_EQ(styles.of("never-seen"), styles.of("Never-Seen"));
}

TEST(FilterSetTest, WithNormalisesEachKind) {
  filterSet fs;
  fs = fs.with(filterGenre, "Jazz");
  EXPECT_EQ(fs.genre, "jazz");
  fs = fs.with(filterGenre, "Zydeco Nights");
  EXPECT_EQ(fs.genre, "Zydeco Nights") << "unknown to the dictionary: as given";
  // Each call returns a copy with one field replaced, so chained calls add up and the genre set
  // before survives.
  fs = fs.with(filterCountry, "de").with(filterLanguage, "PT-BR").with(filterPodcat, "1301");
  EXPECT_EQ(fs.country, "DE");
  EXPECT_EQ(fs.language, "pt-br");
  EXPECT_EQ(fs.podcat, "1301");
  // A kind outside the enum's filters returns an equal set.
  EXPECT_EQ(fs.with(7, "x"), fs);
  EXPECT_FALSE(fs.with(filterGenre, "").genre.size());
  EXPECT_FALSE(filterSet{}.any());
}

}  // namespace
}  // namespace sonavel::ui
