/*
 * Checks title parsing with tables of raw texts and expected results, and the comparison keys with
 * single assertions. Check handles one row: it parses the raw text and compares the fields of the
 * result. Many rows come in near pairs that fall on either side of a rule.
 */
#include "metadata/text/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metadata/text/forms.h"

namespace sonavel::metadata::text {
namespace {

struct Want {
  Kind kind;
  double confidence;
  std::string artist, title;
};

// Kinds are compared by name so that a failure prints "talk" and not a number, and the raw text in
// the message tells which row failed. EXPECT lets the remaining fields be checked after a
// mismatch.
void Check(std::string_view raw, std::string_view station, const Want& w) {
  Parsed p = Parse(raw, station);
  EXPECT_EQ(p.Raw, raw);
  EXPECT_EQ(String(p.Kind), String(w.kind)) << "«" << raw << "»";
  EXPECT_DOUBLE_EQ(p.Confidence, w.confidence) << "«" << raw << "»";
  EXPECT_EQ(p.Artist, w.artist) << "«" << raw << "»";
  EXPECT_EQ(p.Title, w.title) << "«" << raw << "»";
}

TEST(Parse, PlainTitles) {
  // With its prefix this has 8 + 130 = 138 code points and two separators, over the limit of 120,
  // so it is not split. The next one has 4 + 401 = 405 and one separator, over the limit of 400.
  std::string long3(130, 'x');
  long3 = "A - B - " + long3;
  std::string huge(401, 'y');
  huge = "A - " + huge;
  struct Case {
    std::string raw, station;
    Want want;
  };
  // "Queen–Innuendo" has no blanks around its dash and stays one text; "Radio - Live" is junk but
  // "Live - Song" is a track. The rows with a 200-character substr rely on ASCII, where bytes and
  // code points agree.
  const std::vector<Case> cases = {
      {"", "", {Kind::kEmpty, 0, "", ""}},
      {"- - -", "", {Kind::kEmpty, 0, "", ""}},
      {"_ _", "", {Kind::kEmpty, 0, "", ""}},
      {"Queen - Innuendo", "", {Kind::kTrack, 0.85, "Queen", "Innuendo"}},
      {"  Queen \t -  Innuendo \x01", "", {Kind::kTrack, 0.85, "Queen", "Innuendo"}},
      {"Queen–Innuendo", "", {Kind::kText, 0.4, "", "Queen–Innuendo"}},
      {"Queen — Innuendo", "", {Kind::kTrack, 0.85, "Queen", "Innuendo"}},
      // The placeholder playout systems send before they are set up.
      {"Artist - Title", "", {Kind::kJunk, 0, "", ""}},
      {"A - B - C", "", {Kind::kTrack, 0.6, "A", "B - C"}},
      {"A – B - C", "", {Kind::kTrack, 0.6, "A", "B - C"}},
      {long3, "", {Kind::kText, 0.3, "", long3.substr(0, 200)}},
      {huge, "", {Kind::kText, 0.3, "", huge.substr(0, 200)}},
      {"jazz fm", "Jazz  FM", {Kind::kJunk, 0, "", ""}},
      {"Jazz FM - jazz fm", "Jazz FM", {Kind::kJunk, 0, "", ""}},
      {"Advertisement", "", {Kind::kJunk, 0, "", ""}},
      {"N/A", "", {Kind::kJunk, 0, "", ""}},
      {"Untitled", "", {Kind::kJunk, 0, "", ""}},
      {"Station ID", "", {Kind::kJunk, 0, "", ""}},
      {"https://radio.example/now", "", {Kind::kJunk, 0, "", ""}},
      {"www.radio.example", "", {Kind::kJunk, 0, "", ""}},
      {"Ad break - 30 sec", "", {Kind::kJunk, 0, "", ""}},
      {"Radio - Live", "", {Kind::kJunk, 0, "", ""}},
      {"Live - Song", "", {Kind::kTrack, 0.85, "Live", "Song"}},
      {"Morning News", "", {Kind::kTalk, 0.5, "", "Morning News"}},
      {"12:30 Traffic", "", {Kind::kTalk, 0.5, "", "12:30 Traffic"}},
      {"The Weather Girls - It's Raining Men",
       "",
       {Kind::kTalk, 0.5, "", "The Weather Girls - It's Raining Men"}},
      {"Новости часа", "", {Kind::kTalk, 0.5, "", "Новости часа"}},
      {"Newsboys - Shine", "", {Kind::kTrack, 0.85, "Newsboys", "Shine"}},
      {"-- Song --", "", {Kind::kText, 0.4, "", "Song"}},
  };
  // Only the Jazz FM rows pass a station name; its case and double blanks are folded away before
  // the comparison.
  for (const Case& c : cases) Check(c.raw, c.station, c.want);
}

TEST(Parse, StructuredForms) {
  struct Case {
    std::string raw;
    Want want;
  };
  // A key=value text that fails to parse falls through and is shown whole, while failed JSON or
  // XML is junk. "text <a>" neither starts with "<" nor holds an XML marker, so it is plain text.
  // The last row nests nine elements, one above the limit of eight.
  const std::vector<Case> cases = {
      {R"(title="Song", artist='Band')", {Kind::kTrack, 0.9, "Band", "Song"}},
      {R"(artist=Band)", {Kind::kText, 0.4, "", "artist=Band"}},
      {R"(song="It\"s", artist=Band, x=1)", {Kind::kTrack, 0.9, "Band", "It\"s"}},
      {R"(title="Open, artist=X)", {Kind::kText, 0.4, "", "title=\"Open, artist=X"}},
      {R"(title=Song, artist=Band, trailing)", {Kind::kTrack, 0.9, "Band", "Song"}},
      {R"(title=Song, artist=Band, trailing words)",
       {Kind::kText, 0.4, "", "title=Song, artist=Band, trailing words"}},
      {R"(title="Song" junk, artist=Band)",
       {Kind::kText, 0.4, "", R"(title="Song" junk, artist=Band)"}},
      {R"({"artist": "Band", "title": "Song"})", {Kind::kTrack, 0.9, "Band", "Song"}},
      {R"({"title": "Song"})", {Kind::kText, 0.4, "", "Song"}},
      {R"({"artist": "Band"})", {Kind::kJunk, 0, "", ""}},
      {R"({"next": {"artist": "Band", "title": "Song"}})", {Kind::kJunk, 0, "", ""}},
      {R"({"title": 42, "songName": "Real"})", {Kind::kText, 0.4, "", "Real"}},
      {R"({"now": {"trackTitle": "T", "artistName": "A", "coverUrl": "x"}})",
       {Kind::kTrack, 0.9, "A", "T"}},
      {R"([{"title": "In array"}])", {Kind::kText, 0.4, "", "In array"}},
      {R"({"title": "News at ten"})", {Kind::kTalk, 0.5, "", "News at ten"}},
      {R"({"title": "Song",})", {Kind::kJunk, 0, "", ""}},
      {"<now><artist>Band</artist><title>Song</title></now>", {Kind::kTrack, 0.9, "Band", "Song"}},
      {R"(<track title="Song" performer="Band"/>)", {Kind::kTrack, 0.9, "Band", "Song"}},
      {"<?xml version=\"1.0\"?><t><title><![CDATA[A & B]]></title></t>",
       {Kind::kText, 0.4, "", "A & B"}},
      {"<!DOCTYPE x><t><title>Song</title></t>", {Kind::kJunk, 0, "", ""}},
      {"<a><title>One</title></a><b/>", {Kind::kJunk, 0, "", ""}},
      {"text <a><title>One</title></a>", {Kind::kText, 0.4, "", "text <a><title>One</title></a>"}},
      {"<a><title>One</title></a> text", {Kind::kJunk, 0, "", ""}},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t><title>x</title></t>",
       {Kind::kJunk, 0, "", ""}},
      {"<t><?pi x?><title>x</title></t>", {Kind::kJunk, 0, "", ""}},
      {"<t><title>&nbsp;x</title></t>", {Kind::kJunk, 0, "", ""}},
      {"<a><b><c><d><e><f><g><h><i>x</i></h></g></f></e></d></c></b></a>",
       {Kind::kJunk, 0, "", ""}},
  };
  for (const Case& c : cases) Check(c.raw, "", c.want);
}

TEST(Parse, DisplayAndBudgets) {
  EXPECT_EQ(Parse("Queen - Innuendo", "").Display(), "Queen — Innuendo");
  EXPECT_EQ(Parse("Just text", "").Display(), "Just text");
  std::string longArtist(250, 'a');
  Parsed p = Parse(longArtist + " - b", "");
  EXPECT_EQ(p.Kind, Kind::kTrack) << "one separator: long texts up to 400 code points split";
  EXPECT_EQ(p.Artist, longArtist.substr(0, 200)) << "fields are cut to 200 code points";
  // The title is the 18th pair, so accepting the list would give "T". The text has 50 + 42 + 7 =
  // 99 characters, so the substr below is all of it.
  std::string kv;
  for (int i = 0; i < 17; ++i) kv += "k" + std::to_string(i) + "=v,";
  kv += "title=T";
  EXPECT_EQ(Parse(kv, "").Title, kv.substr(0, 200)) << "a 17th pair ends the key=value reading";
  std::string deep;
  for (int i = 0; i < 8; ++i) deep += "[";
  deep += "\"title\"";
  for (int i = 0; i < 8; ++i) deep += "]";
  EXPECT_EQ(Parse(deep, "").Kind, Kind::kJunk) << "an array opened at depth 8";
}

TEST(Keys, MatchKeySimilarityIdentity) {
  EXPECT_EQ(MatchKey("Song (Radio Edit) [feat. Someone]"), "song");
  // No closing bracket follows, so the featuring part runs to the end; NFD then lets the accent be
  // dropped.
  EXPECT_EQ(MatchKey("Beyoncé ft. Jay-Z"), "beyonce");
  EXPECT_EQ(MatchKey("Crème  Brûlée!"), "creme brulee");
  EXPECT_DOUBLE_EQ(Similarity("Song (Radio Edit)", "song"), 1.0);
  EXPECT_DOUBLE_EQ(Similarity("The Beatles", "Beatles"), 0.9);
  EXPECT_DOUBLE_EQ(Similarity("anything", ""), 0.0);
  EXPECT_DOUBLE_EQ(Similarity("a", "b"), 0.0);
  EXPECT_DOUBLE_EQ(Similarity("night", "nacht"), 0.25);  // shared "ht" of 4 + 4 pairs
  // The literal is split after \x1F because the b and a of "bar" are hex digits and would be read
  // as part of the escape.
  EXPECT_EQ(IdentityKey("  Foo  Bar ", "BAR"),
            "foo bar\x1F"
            "bar");
  // The zero-width space is dropped without a gap, so a and b join, while the tab becomes a blank.
  // The invalid byte and the private-use character vanish with the blanks around them.
  EXPECT_EQ(Clean(" a\u200Bb\tc \xFF\uE000 "), "ab c");
}

TEST(Forms, NameWords) {
  using internal::NameWords;
  EXPECT_EQ(NameWords("songTitle"), (std::vector<std::string>{"song", "title"}));
  // In a run of capitals, the last one starts the next word when a lower-case letter follows it.
  EXPECT_EQ(NameWords("HTMLTitle"), (std::vector<std::string>{"html", "title"}));
  EXPECT_EQ(NameWords("track2Name"), (std::vector<std::string>{"track2", "name"}));
  EXPECT_EQ(NameWords("artist_name"), (std::vector<std::string>{"artist", "name"}));
}

}  // namespace
}  // namespace sonavel::metadata::text
