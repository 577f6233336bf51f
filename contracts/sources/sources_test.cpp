/*
 * Pins the built-in category documents and the functions that work from them. The first tests
 * check what the embedded files hold and how their decoders treat odd or broken JSON. The later
 * ones run station membership, the genre shelf, visibility and popularity rounding over small
 * hand-made inputs. Many expected values there follow from the embedded mapping, so an edit to
 * those files can change results here.
 */
#include "contracts/sources/sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace sonavel::contracts::sources {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

TEST(DocumentsTest, CategoryList) {
  std::vector<std::string> ids;
  for (const Category& c : CategoryList()) {
    ids.push_back(c.ID);
    EXPECT_EQ(c.Icon, c.ID);
    EXPECT_TRUE(c.Podcasts) << c.ID;
    EXPECT_THAT(c.Names, SizeIs(8)) << c.ID;
  }
  EXPECT_THAT(ids, ElementsAre("music", "news", "sports", "culture", "learning", "stories", "humor",
                               "kids"));
  // "stories" sits at index 5 and carries Order 6: list positions count from zero, the document's
  // orders from one.
  const Category& stories = CategoryList()[5];
  EXPECT_EQ(stories.Order, 6);
  EXPECT_EQ(stories.Names.at("en"), "Stories and books");
  EXPECT_EQ(stories.Names.at("ru"), "Истории и книги");
  EXPECT_EQ(stories.Names.at("de"), "Geschichten und Bücher");
  EXPECT_EQ(stories.Names.at("pt-BR"), "Histórias e livros");
  EXPECT_EQ(stories.Names.at("ko"), "이야기와 책");
  EXPECT_EQ(stories.Names.at("zh-Hans"), "故事与图书");
  EXPECT_EQ(CategoryList()[1].Names.at("fr"), "Actualités");
  EXPECT_EQ(CategoryList()[7].Names.at("ru"), "Детям");
}

TEST(DocumentsTest, Mappings) {
  const RadioMap& radio = RadioMapping();
  EXPECT_EQ(radio.Revision, 1);
  EXPECT_THAT(radio.Unmapped, ElementsAre("religion"));
  EXPECT_THAT(radio.Categories, SizeIs(8));
  const auto& music = radio.Categories.at("music").Genres;
  // ASSERT rather than EXPECT, because front(), [13] and back() below would be undefined on a
  // shorter list.
  ASSERT_THAT(music, SizeIs(37));
  EXPECT_EQ(music.front(), "pop");
  EXPECT_EQ(music[13], "drum-and-bass");
  EXPECT_EQ(music.back(), "variety");
  EXPECT_THAT(radio.Categories.at("news").Genres, ElementsAre("news", "talk"));
  // The category exists but maps no genre. This is why RadioMembers("learning", ...) further down
  // finds no station.
  EXPECT_THAT(radio.Categories.at("learning").Genres, IsEmpty());
  EXPECT_THAT(radio.Categories.at("stories").Genres, ElementsAre("audiobooks"));
  // The embedded rules use neither list, so membership through them rests on genres alone. Include
  // and Exclude are exercised with a hand-built map in RadioMembersTest.
  for (const auto& [id, rule] : radio.Categories) {
    EXPECT_THAT(rule.Include, IsEmpty()) << id;
    EXPECT_THAT(rule.Exclude, IsEmpty()) << id;
  }
  const PodcastMap& pod = PodcastMapping();
  EXPECT_EQ(pod.Revision, 1);
  EXPECT_THAT(pod.Categories, SizeIs(8));
  EXPECT_THAT(pod.Categories.at("humor").Symbols, ElementsAre("Comedy", "Improv", "Stand-up"));
  EXPECT_THAT(pod.Categories.at("sports").Symbols, SizeIs(14));
  const auto& learning = pod.Categories.at("learning").Symbols;
  ASSERT_THAT(learning, SizeIs(12));
  EXPECT_EQ(learning[4], "How To");
  EXPECT_EQ(learning[5], "Self Improvement");
}

TEST(DocumentsTest, DecodersReadOnlyNamedMembersAndNameTheFileOnFailure) {
  // Unknown members ("x", "extra") are skipped and a missing "names" is accepted. The orders 2, 1,
  // 1 sort to a2, a1, b; a tie broken by ID would put a1 first.
  auto list = DecodeCategoryList(
      R"({"schemaVersion":1,"revision":9,"x":[],"categories":[
          {"id":"b","order":2,"names":{"en":"B"},"extra":true},
          {"id":"a2","order":1},{"id":"a1","order":1}]})");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_THAT(*list, SizeIs(3));
  EXPECT_EQ((*list)[0].ID, "a2");  // stable among equal orders
  EXPECT_EQ((*list)[1].ID, "a1");
  EXPECT_EQ((*list)[2].Names.at("en"), "B");

  // In turn: empty input, a truncated array, an object where the list belongs, a string as order
  // and a number as name. Only the start of the message is fixed, so the JSON reader's own wording
  // may change.
  const std::string_view badLists[] = {"", "[", R"({"categories":{}})",
                                       R"({"categories":[{"order":"1"}]})",
                                       R"({"categories":[{"names":{"en":1}}]})"};
  for (std::string_view bad : badLists) {
    EXPECT_THAT(DecodeCategoryList(bad),
                ErrorHasText(StartsWith("sources: bad embedded file: json: ")))
        << bad;
  }
  EXPECT_THAT(DecodeRadioMap(R"({"categories":{"x":{"genres":[1]}}})"),
              ErrorHasText(StartsWith("sources: bad embedded file: json: ")));
  EXPECT_THAT(DecodePodcastMap(R"({"categories":[]})"),
              ErrorHasText(StartsWith("sources: bad embedded file: json: ")));
}

TEST(RadioMembersTest, MembershipAndOrder) {
  // The mapped genres of "news" are "news" and "talk", so four stations qualify. With "DE", st_de
  // leads despite its 10, as its country matches regardless of case; the rest follow by number,
  // 900 before 50. st_a and st_b tie at 50 and are ordered by ID, not by their place in the pool.
  // Without a country st_de drops to the end.
  const std::vector<Station> pool = {
      {"st_de", {"talk"}, "de", 10},     {"st_fr", {"talk"}, "fr", 900}, {"st_b", {"news"}, "", 50},
      {"st_a", {"news", "pop"}, "", 50}, {"st_pop", {"pop"}, "DE", 999}, {"st_none", {}, "de", 1},
  };
  EXPECT_THAT(RadioMembers("news", pool, "DE"), ElementsAre("st_de", "st_fr", "st_a", "st_b"));
  EXPECT_THAT(RadioMembers("news", pool, ""), ElementsAre("st_fr", "st_a", "st_b", "st_de"));
  EXPECT_THAT(RadioMembers("music", pool, "de"), ElementsAre("st_pop", "st_a"));
  EXPECT_THAT(RadioMembers("learning", pool, "de"), IsEmpty());
  // An unknown category gives an empty list, not an error.
  EXPECT_THAT(RadioMembers("nope", pool, ""), IsEmpty());

  RadioMap mapping;
  // The genre brings in st_b and st_a, the include list adds st_none, which has no genre at all,
  // and the exclude list then removes st_b and st_a. st_de and st_fr stay out because this rule
  // does not name "talk".
  mapping.Categories["c"] = RadioRule{{"news"}, {"st_none", "st_b"}, {"st_b", "st_a"}};
  // Exclude wins over a genre match and over an include.
  EXPECT_THAT(RadioMembers(mapping, "c", pool, ""), ElementsAre("st_none"));
}

TEST(GenreShelfTest, MusicGenresByCount) {
  // pop counts 2 and jazz 1; news is dropped because it is not a genre of the music category.
  EXPECT_THAT(
      GenreShelf(std::vector<Station>{{"1", {"pop", "jazz"}}, {"2", {"pop"}}, {"3", {"news"}}}),
      ElementsAre("pop", "jazz"));
  // Equal counts fall back to alphabetical order, and the unmapped "religion" is left out.
  EXPECT_THAT(GenreShelf(std::vector<Station>{{"1", {"jazz", "blues", "religion"}}}),
              ElementsAre("blues", "jazz"));
  // Occurrences are counted, not stations: rock appears twice in one station and so beats jazz and
  // pop with one each. Counted once, it would come last alphabetically.
  EXPECT_THAT(GenreShelf(std::vector<Station>{{"1", {"rock", "rock"}}, {"2", {"pop", "jazz"}}}),
              ElementsAre("rock", "jazz", "pop"));
  EXPECT_THAT(GenreShelf({}), IsEmpty());
}

TEST(VisibleTest, Table) {
  struct Case {
    std::string_view id, mode;
    int64_t members;
    bool podcasts, want;
  };
  // Music shows in radio mode even with no members, while news needs at least one there. In
  // podcasts mode the flag alone decides. Learning has no radio genres, so three members do not
  // make it visible, and in "all" it depends on the flag; kids needs only members there. An
  // unknown category or mode is hidden.
  const Case cases[] = {
      {"music", "radio", 0, false, true},      {"news", "radio", 0, true, false},
      {"news", "radio", 1, false, true},       {"news", "podcasts", 0, true, true},
      {"news", "podcasts", 5, false, false},   {"learning", "radio", 3, true, false},
      {"learning", "all", 3, true, true},      {"learning", "all", 3, false, false},
      {"kids", "all", 2, false, true},         {"unknown", "all", 9, true, false},
      {"music", "everything", 9, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Visible(c.id, c.mode, c.members, c.podcasts), c.want)
        << c.id << " " << c.mode << " " << c.members << " " << c.podcasts;
  }
}

TEST(PopularityRankTest, RoundsHalfUp) {
  // The value is scaled by a million: 0.0000025 becomes 2.5 and rounds to 3, where rounding half
  // to even would give 2. Negative values and NaN give 0. 1e300 is clamped to the largest int64_t,
  // since converting an out-of-range double is undefined.
  const std::pair<double, int64_t> cases[] = {
      {0.5, 500000},
      {1, 1000000},
      {0.0000006, 1},
      {0.0000004, 0},
      {0.0000005, 1},
      {0.0000025, 3},
      {0.1234565, 123457},
      {0, 0},
      {-0.5, 0},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(PopularityRank(p), want) << p;
}

}  // namespace
}  // namespace sonavel::contracts::sources
