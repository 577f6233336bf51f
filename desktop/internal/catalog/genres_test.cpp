/*
 * Checks the embedded genre document against tables kept here, then runs the lookup functions on
 * that same document. The first test uses a strict JSON reader, so a misspelt, repeated or
 * ill-typed member that the program would pass over fails here. There is no separate fixture: the
 * other tests also depend on the shipped names, aliases and order, and an edit to the document may
 * need matching edits to the tables, the totals and the expected values.
 */
#include "catalog/genres.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "embedded/catalog_resources.h"
#include "testing/matchers.h"

namespace sonavel::catalog {
namespace {

namespace json = base::json;

// `aliases` is the number of aliases, not their text. Rows must stand in document order, because
// they are compared with the document by index.
struct GenreRow {
  const char* id;
  const char* group;
  const char* en;
  const char* ru;
  size_t aliases;
};

// The shipped dictionary, as the product defines it.
const GenreRow kGenres[] = {
    {"pop", "hip-hop-urban-pop", "Pop", "Поп", 38},
    {"rock", "rock-alternative", "Rock", "Рок", 15},
    {"classic-rock", "rock-alternative", "Classic Rock", "Классик-рок", 4},
    {"hard-rock", "rock-alternative", "Hard Rock", "Хард-рок", 2},
    {"alternative", "rock-alternative", "Alternative", "Альтернатива", 15},
    {"indie", "rock-alternative", "Indie", "Инди", 7},
    {"punk", "rock-alternative", "Punk", "Панк", 7},
    {"metal", "rock-alternative", "Metal", "Метал", 11},
    {"electronic", "electronic", "Electronic", "Электронная", 22},
    {"dance", "electronic", "Dance", "Танцевальная", 25},
    {"house", "electronic", "House", "Хаус", 13},
    {"techno", "electronic", "Techno", "Техно", 10},
    {"trance", "electronic", "Trance", "Транс", 9},
    {"drum-and-bass", "electronic", "Drum and Bass", "Драм-н-бейс", 9},
    {"ambient", "electronic", "Ambient", "Эмбиент", 15},
    {"chillout", "electronic", "Chillout", "Чилаут", 21},
    {"easy-listening", "acoustic-folk-academic", "Easy Listening", "Легкая музыка", 17},
    {"adult-contemporary", "hip-hop-urban-pop", "Adult Contemporary", "Взрослая современная", 15},
    {"jazz", "afro-american-soul", "Jazz", "Джаз", 21},
    {"blues", "afro-american-soul", "Blues", "Блюз", 8},
    {"rnb", "afro-american-soul", "R&B and Soul", "R&B и соул", 18},
    {"hip-hop", "hip-hop-urban-pop", "Hip-hop", "Хип-хоп", 20},
    {"reggae", "afro-caribbean-latin", "Reggae", "Регги", 11},
    {"country", "acoustic-folk-academic", "Country", "Кантри", 17},
    {"folk", "acoustic-folk-academic", "Folk", "Фолк", 17},
    {"world", "acoustic-folk-academic", "World", "Мировая", 66},
    {"latin", "afro-caribbean-latin", "Latin", "Латино", 76},
    {"regional-mexican", "afro-caribbean-latin", "Regional Mexican", "Региональная мексиканская",
     40},
    {"schlager", "hip-hop-urban-pop", "Schlager", "Шлягер", 23},
    {"classical", "acoustic-folk-academic", "Classical", "Классика", 35},
    {"soundtracks", "acoustic-folk-academic", "Soundtracks", "Саундтреки", 22},
    {"oldies", "other", "Oldies", "Ретро", 82},
    {"disco", "afro-american-soul", "Disco", "Диско", 15},
    {"christian", "acoustic-folk-academic", "Christian", "Христианская", 51},
    {"religion", "other", "Religion", "Религия", 44},
    {"christmas", "other", "Christmas", "Рождество", 33},
    {"news", "other", "News", "Новости", 46},
    {"talk", "other", "Talk", "Разговорное", 43},
    {"culture", "other", "Culture", "Культура", 27},
    {"sports", "other", "Sports", "Спорт", 45},
    {"humor", "other", "Humor", "Юмор", 22},
    {"kids", "other", "Kids", "Детское", 26},
    {"audiobooks", "other", "Audiobooks", "Аудиокниги", 38},
    {"chanson", "acoustic-folk-academic", "Chanson", "Шансон", 30},
    {"variety", "other", "Variety", "Разная", 46},
};

// Each row is identifier, English name and Russian name, in document order; the checks below also
// address groups by position.
const std::array<std::array<const char*, 3>, 7> kGroups = {{
    {"acoustic-folk-academic", "Acoustic, Folk and Academic",
     "Акустические, фольклорные и академические жанры"},
    {"afro-american-soul", "African-American and Soul Roots", "Афроамериканские и соул-истоки"},
    {"rock-alternative", "Rock and Alternative", "Рок и альтернативные направления"},
    {"electronic", "Electronic Music", "Электронная музыка (EDM и Underground)"},
    {"hip-hop-urban-pop", "Hip-hop, Urban and Pop Culture", "Хип-хоп, урбан и поп-культура"},
    {"afro-caribbean-latin", "Afro-Caribbean and Latin American Rhythms",
     "Афро-карибские и латиноамериканские ритмы"},
    {"other", "Other", "Разное"},
}};

// Kept in reading order; StrictNames sorts a copy before comparing.
const std::vector<std::string> kLanguages = {"en", "ru",    "de", "es",
                                             "fr", "pt-BR", "ko", "zh-Hans"};

// A copy of one genre's texts, kept until all genres are read, because shared keys can only be
// found across the whole document.
struct ParsedGenre {
  std::string id, group;
  std::map<std::string, std::string> names;
  std::vector<std::string> aliases;
};

// Reads names strictly: exactly the eight languages, each a non-empty text.
std::map<std::string, std::string> StrictNames(json::Value v, const std::string& where) {
  // Failures are recorded with EXPECT because a fatal ASSERT cannot be used in a function that
  // returns a value; `where` tells which entry was at fault.
  std::map<std::string, std::string> out;
  EXPECT_TRUE(v.IsObject()) << where;
  for (json::Member m : v.Members()) {
    EXPECT_TRUE(m.Val.IsString() && !m.Val.String().empty()) << where << " " << m.Name();
    out[std::string(m.Name())] = std::string(m.Val.String());
  }
  // The map yields its keys in sorted order, so sorting the expected list makes the two
  // comparable. Comparing whole lists catches a missing language as well as an extra one.
  std::vector<std::string> langs;
  for (auto& [k, _] : out) langs.push_back(k);
  std::vector<std::string> want = kLanguages;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(langs, want) << where;
  return out;
}

// The embedded document is ours: it is checked here strictly (no unknown
// or repeated member, every type exact, the product's counts), so the
// program may read it leniently.
TEST(GenreDocumentTest, StrictCheckOfTheShippedDocument) {
  std::string_view text = resources::catalog::Find("genres.json").value_or("");
  auto doc = json::Parse(text);  // duplicates refused, strict strings
  // Stops the test on a parse failure, since everything below works on the root of this document.
  ASSERT_THAT(doc, testing::IsOk());
  json::ObjectReader top(doc->Root());
  int64_t version = 0;
  json::Value groups, genres;
  top.Required("version", version).Required("groups", groups).Required("genres", genres);
  // The outcome of the chained reads is delivered by Finish, so the values are used only after it
  // has passed.
  ASSERT_THAT(top.Finish(), testing::IsOk());
  EXPECT_EQ(version, 1);

  ASSERT_TRUE(groups.IsArray());
  // The sizes must agree before the loop, which uses one index for both the document and the
  // table.
  ASSERT_EQ(groups.Size(), kGroups.size());
  for (size_t i = 0; i < kGroups.size(); ++i) {
    json::ObjectReader g(groups.At(i));
    std::string id;
    json::Value names;
    g.Required("id", id).Required("names", names);
    ASSERT_THAT(g.Finish(), testing::IsOk());
    EXPECT_EQ(id, kGroups[i][0]);
    auto n = StrictNames(names, id);
    EXPECT_EQ(n["en"], kGroups[i][1]);
    EXPECT_EQ(n["ru"], kGroups[i][2]);
  }

  ASSERT_TRUE(genres.IsArray());
  ASSERT_EQ(genres.Size(), std::size(kGenres));
  std::vector<ParsedGenre> parsed;
  size_t aliasTotal = 0;
  for (size_t i = 0; i < genres.Size(); ++i) {
    ParsedGenre p;
    json::ObjectReader g(genres.At(i));
    json::Value names;
    g.Required("id", p.id)
        .Required("group", p.group)
        .Required("names", names)
        .Required("aliases", p.aliases);
    ASSERT_THAT(g.Finish(), testing::IsOk());
    p.names = StrictNames(names, p.id);
    const GenreRow& want = kGenres[i];
    EXPECT_EQ(p.id, want.id);
    EXPECT_EQ(p.group, want.group) << p.id;
    EXPECT_EQ(p.names["en"], want.en) << p.id;
    EXPECT_EQ(p.names["ru"], want.ru) << p.id;
    EXPECT_EQ(p.aliases.size(), want.aliases) << p.id;
    aliasTotal += p.aliases.size();
    parsed.push_back(std::move(p));
  }
  // This is the sum of the alias column in kGenres, so changing a row's count means changing this
  // total too.
  EXPECT_EQ(aliasTotal, 1177u);

  // 1268 distinct keys, none claimed by two genres.
  std::map<std::string, std::set<std::string>> claims;
  // These are the same texts that ReadGenre turns into keys: the identifier with blanks, both
  // names and the aliases. The two lists must stay in step, or this check no longer describes the
  // real lookup table.
  for (const ParsedGenre& p : parsed) {
    std::string spaced = p.id;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::vector<std::string> texts{spaced, p.names.at("en"), p.names.at("ru")};
    texts.insert(texts.end(), p.aliases.begin(), p.aliases.end());
    for (const std::string& t : texts) {
      if (std::string k = normalizeGenreKey(t); !k.empty()) claims[k].insert(p.id);
    }
  }
  // The 45 genres give three texts each, 135, and with 1177 aliases that makes 1312. The 44 that
  // fall away are empty after normalisation or repeat a key, as "pop" and "Pop" do.
  EXPECT_EQ(claims.size(), 1268u);
  // While no key has two claimants, the rule that the first genre keeps a key never has to decide,
  // and reordering genres cannot change what a tag means.
  for (const auto& [key, ids] : claims) EXPECT_EQ(ids.size(), 1u) << key;

  // The reader sees the same dictionary.
  ASSERT_EQ(Genres().size(), std::size(kGenres));
  ASSERT_EQ(GenreGroups().size(), kGroups.size());
  // Positions count from 0: "rnb" is the 21st row of kGenres and "electronic" the 4th of kGroups.
  EXPECT_EQ(Genres()[20].En, "R&B and Soul");
  EXPECT_EQ(GenreGroups()[3].Ru, "Электронная музыка (EDM и Underground)");
}

TEST(GenreTest, TellingAliasesAndNonKeys) {
  // The first three spellings all normalise to "hip hop", and "РЕТРО" shows that lowering reaches
  // beyond ASCII. The last rows are not keys and must come back with their case intact; "Other"
  // names a group, and group names are not looked up as genres.
  const std::pair<const char*, const char*> cases[] = {
      {"Hip Hop", "hip-hop"},
      {"HIP-HOP", "hip-hop"},
      {" hip_hop! ", "hip-hop"},
      {"top 40", "pop"},
      {"CHR", "pop"},
      {"hits", "pop"},
      {"k pop", "pop"},
      {"80s", "oldies"},
      {"90s", "oldies"},
      {"classic hits", "oldies"},
      {"РЕТРО", "oldies"},
      {"african music", "world"},
      {"bollywood", "world"},
      {"greek", "world"},
      {"arabic", "world"},
      {"anime", "soundtracks"},
      {"R&B", "rnb"},
      {"soul", "rnb"},
      {"dnb", "drum-and-bass"},
      {"drum n bass", "drum-and-bass"},
      {"lofi", "chillout"},
      {"various", "variety"},
      {"information", "news"},
      {"Хип-хоп", "hip-hop"},
      {"Music", "Music"},
      {"public radio", "public radio"},
      {"Entertainment", "Entertainment"},
      {"misc", "misc"},
      {"Other", "Other"},
  };
  for (auto [tag, want] : cases) EXPECT_EQ(GenreID(tag), want) << tag;
}

TEST(GenreTest, KeyNormalisation) {
  EXPECT_EQ(normalizeGenreKey("  HIP_HOP!  "), "hip hop");
  EXPECT_EQ(normalizeGenreKey("R&B"), "r b");
  // Both spellings of the word share one key, because the capital is lowered to "ё" and then read
  // as "е".
  EXPECT_EQ(normalizeGenreKey("Ёлка"), "елка");
  // An empty result is what AddKey refuses to store.
  EXPECT_EQ(normalizeGenreKey("!!!"), "");
}

TEST(GenreTest, Classify) {
  // "Oldies" adds nothing, since "80s" has already brought in "oldies"; the order is that of first
  // appearance.
  EXPECT_EQ(Classify("80s", {"pop music", "Oldies", "jazz"}),
            (std::vector<std::string>{"oldies", "pop", "jazz"}));
  EXPECT_TRUE(Classify("", {}).empty());
  // A text has to match a key as a whole; its single words are not looked up.
  EXPECT_TRUE(Classify("spoken word poetry", {"nothing known"}).empty());
}

TEST(GenreTest, Names) {
  EXPECT_EQ(GenreName("rnb", "en"), "R&B and Soul");
  EXPECT_EQ(GenreName("rnb", "ru"), "R&B и соул");
  // Inequality with the English name shows that the Korean one was really found and is not the
  // fallback.
  EXPECT_NE(GenreName("rnb", "ko"), GenreName("rnb", "en"));
  EXPECT_FALSE(GenreName("rnb", "ko").empty());
  // "it" is not one of the eight languages, so the English name is used.
  EXPECT_EQ(GenreName("rnb", "it"), "R&B and Soul");
  EXPECT_EQ(GenreName("Unknown Thing", "en"), "Unknown Thing");
  EXPECT_EQ(GenreNames("jazz"), (std::vector<std::string>{"Jazz", "Джаз"}));
  EXPECT_EQ(GenreNames("Unknown Thing"), (std::vector<std::string>{"Unknown Thing"}));
  // The German name cannot come from the GenreGroup itself, which holds English and Russian; it
  // proves the lookup by group identifier.
  EXPECT_EQ(GenreGroups()[0].Name("de"), "Akustik, Folk und Klassik");
  EXPECT_EQ(GenreGroups()[6].Name("it"), "Other");
}

TEST(GenreTest, Slug) {
  EXPECT_EQ(GenreSlug(""), "other");
  EXPECT_EQ(GenreSlug("Drum and Bass"), "drum-and-bass");
  // The whole text is not a key, although it contains "Jazz" and "Blues", so the slug is made from
  // the text itself.
  EXPECT_EQ(GenreSlug("Jazz & Blues Classics!"), "jazz-blues-classics");
  EXPECT_EQ(GenreSlug("Шансон"), "chanson");  // a key: the identifier
  // An unknown text without a single ASCII letter or digit leaves nothing to keep.
  EXPECT_EQ(GenreSlug("Дворовая песня"), "other");
  EXPECT_EQ(GenreSlug("  Lo--Fi Beats 2 "), "lo-fi-beats-2");
}

TEST(GenreTest, Cloud) {
  EXPECT_TRUE(GenreCloud({}).empty());
  // Only the identifiers are filled in, because GenreCloud reads no other field of a station.
  auto with = [](std::vector<std::string> ids) {
    Station s;
    s.GenreIDs = std::move(ids);
    return s;
  };
  // The count outweighs the dictionary order: "pop" is at position 0 and "rock" at 1, yet 3 beats
  // 2.
  EXPECT_EQ(
      GenreCloud({with({"rock"}), with({"rock"}), with({"rock"}), with({"pop"}), with({"pop"})}),
      (std::vector<GenreCount>{{"rock", 3}, {"pop", 2}}));
  // With one each, the dictionary order decides and "pop" comes first, although the "rock" station
  // was given first.
  EXPECT_EQ(GenreCloud({with({"rock"}), with({"pop"})}),
            (std::vector<GenreCount>{{"pop", 1}, {"rock", 1}}));
  // Entries are counted, not stations, so one station yields 2 here.
  EXPECT_EQ(GenreCloud({with({"jazz", "jazz"})}), (std::vector<GenreCount>{{"jazz", 2}}));
}

}  // namespace
}  // namespace sonavel::catalog
