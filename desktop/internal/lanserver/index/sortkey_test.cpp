/*
 * Pins the sort key and query rules with literal cases, whose accented and Cyrillic letters are
 * written as UTF-8 bytes so that composed and decomposed forms stay distinct.
 */
#include "lanserver/index/sortkey.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonavel::lanserver::index {
namespace {

using ::testing::ElementsAre;

// The expected form of one word in a MATCH expression: P("rock") is "rock"* with the quotes.
std::string P(std::string_view w) { return "\"" + std::string(w) + "\"*"; }

TEST(SortKey, FoldsCaseAndMarksAndTrims) {
  struct Case {
    std::string text, tag, want;
  } cases[] = {
      {" \xC3\x89lan Vital ", "", "elan vital"},
      {"\xC3\x85NGSTR\xC3\x96M", "", "angstrom"},
      {"\xCC\x81\xCC\x88", "", ""},  // only combining marks
      {"The Night Owls", "Night Owls, The", "night owls, the"},
      {"The Night Owls", "", "the night owls"},
      {"\xD0\x81\xD0\xBB\xD0\xBA\xD0\xB0", "",
       "\xD0\xB5\xD0\xBB\xD0\xBA\xD0\xB0"},  // Ёлка: ё loses its mark
  };
  for (const Case& c : cases) EXPECT_EQ(sortKey(c.text, c.tag), c.want) << c.text;
  EXPECT_EQ(SortKey("ABC"), "abc");
}

TEST(Words, SplitsAtEverythingButLettersDigitsAndMarks) {
  EXPECT_THAT(words("rock'n'roll 1999: \"Live\"!"),
              ElementsAre("rock", "n", "roll", "1999", "Live"));
  // An "e" followed by a combining acute stays in one word because marks count as word characters;
  // splitting there would lose the accent.
  EXPECT_THAT(words("caf\x65\xCC\x81 ok"), ElementsAre("caf\x65\xCC\x81", "ok"));
  EXPECT_THAT(words(""), ElementsAre());
}

TEST(MatchQuery, BuildsBoundedPrefixPhrases) {
  // Single letters are dropped even under a known column, so "title:x" gives an empty expression.
  // The column name is lower-cased, while the words keep the case they were typed in.
  struct Case {
    std::string q;
    bool fielded;
    std::string want;
  } cases[] = {
      {"a b c", false, ""},
      {"rock'n'roll", false, P("rock") + " " + P("roll")},
      {"Artist:Nova gold", true, "artist : " + P("Nova") + " " + P("gold")},
      {"Artist:Nova gold", false, P("Artist") + " " + P("Nova") + " " + P("gold")},
      {"artist:Blue-Harbour", true, "artist : " + P("Blue") + " " + P("Harbour")},
      {"year:1999", true, P("year") + " " + P("1999")},
      {"title:x", true, ""},
      {"  \t ", false, ""},
      {"album_artist:Kino genre:rock", true,
       "album_artist : " + P("Kino") + " genre : " + P("rock")},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchQuery(c.q, c.fielded), c.want) << c.q;
}

TEST(MatchQuery, KeepsSixteenTermsOfAtMostSixtyFourLetters) {
  std::string q;
  // The words "wa" to "wt" have two letters each, the shortest length kept; the first 16, up to
  // "wp", must survive.
  for (int i = 0; i < 20; ++i) q += "w" + std::string(1, static_cast<char>('a' + i)) + " ";
  std::string want;
  for (int i = 0; i < 16; ++i) {
    want += (i ? " " : "") + P("w" + std::string(1, static_cast<char>('a' + i)));
  }
  EXPECT_EQ(MatchQuery(q, false), want);
  EXPECT_EQ(MatchQuery(std::string(70, 'x'), false), P(std::string(64, 'x')));
  // A cut counts code points, not bytes.
  std::string cyr;
  for (int i = 0; i < 70; ++i) cyr += "\xD0\xB6";
  // Each of these letters takes two bytes, so 64 of them are the first 128 bytes.
  EXPECT_EQ(MatchQuery(cyr, false), P(cyr.substr(0, 128)));
}

}  // namespace
}  // namespace sonavel::lanserver::index
