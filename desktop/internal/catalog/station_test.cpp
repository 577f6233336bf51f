/*
 * Checks the naming, label, copy and JSON rules of Station on records filled in by hand, with no
 * database or station list involved. The tables put the raw input beside the expected result, and
 * most rows stand for one branch of the code. The copy and JSON tests compare whole values, so a
 * new field of Station shows up in them if it is handled wrongly.
 */
#include "catalog/station.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::catalog {
namespace {

TEST(StationTest, NameForAndTagline) {
  Station s;
  s.Name = "Base";
  EXPECT_EQ(s.NameFor("de"), "Base");
  s.Names = {{"en", "English"}, {"de", ""}, {"ru", "Русское"}};
  EXPECT_EQ(s.NameFor("de"), "English");  // an empty entry counts as missing
  EXPECT_EQ(s.NameFor("ru"), "Русское");
  EXPECT_EQ(s.Tagline("de"), "");
  s.Taglines = {{"en", "News all day"}};
  EXPECT_EQ(s.Tagline("de"), "News all day");
}

TEST(StationTest, DisplayNameRules) {
  struct Case {
    std::string name;
    std::vector<Stream> streams;
    std::string wantName, wantQuality;
  };
  // "Radio One" has both a suffix and a stream, and the stream's "AAC 48k" wins over "MP3 128k".
  // The stream of "Radio Two" has neither format nor bitrate, so the suffix counts. "Radio Three"
  // has only a bitrate and "Radio Four" only a format, and each gives half a label.
  const std::vector<Case> cases = {
      {"Jazz FM (AAC 64)", {}, "Jazz FM", "AAC 64k"},
      {"rock radio - mp3 128", {}, "Rock Radio", "MP3 128k"},
      {"Radio One (mp3 128)", {{"", "u", "", "audio/aacp", 48}}, "Radio One", "AAC 48k"},
      {"Radio Two (mp3 128)", {{"", "u", "", "", 0}}, "Radio Two", "MP3 128k"},
      {"Radio Three", {{"", "u", "", "", 96}}, "Radio Three", "96k"},
      {"Radio Four", {{"", "u", "", "HE-AAC", 0}}, "Radio Four", "HE-AAC"},
      {"plain name", {}, "Plain Name", ""},
  };
  for (const Case& c : cases) {
    Station s;
    s.Name = c.name;
    s.Streams = c.streams;
    // Translated names get the case rule only; no quality suffix is split from them.
    s.Names = {{"en", "lower case"}, {"ru", "радио джаз"}};
    s.applyDisplayName();
    EXPECT_EQ(s.Name, c.wantName) << c.name;
    EXPECT_EQ(s.Quality, c.wantQuality) << c.name;
    EXPECT_EQ(s.Names["en"], "Lower Case");
    EXPECT_EQ(s.Names["ru"], "Радио Джаз");
  }
}

TEST(StationTest, CodecLabel) {
  EXPECT_EQ(codecLabel("  Audio/MPEG "), "MP3");
  EXPECT_EQ(codecLabel("audio/aacp"), "AAC");
  EXPECT_EQ(codecLabel("vorbis"), "VORBIS");
  EXPECT_EQ(codecLabel("he-aac"), "HE-AAC");
  EXPECT_EQ(codecLabel("aac+"), "AAC+");
  EXPECT_EQ(codecLabel("audio/x-mpegurl"), "");  // a MIME type outside the table
  // Trimming removes outer spaces only, and an inner one is not allowed in a codec word.
  EXPECT_EQ(codecLabel("mp 3"), "");
  EXPECT_EQ(codecLabel(""), "");
}

TEST(StationTest, TidyNameCase) {
  EXPECT_EQ(tidyNameCase("XY radio"), "XY radio");
  EXPECT_EQ(tidyNameCase("radio1.fm"), "radio1.fm");
  EXPECT_EQ(tidyNameCase("see http://x"), "see http://x");
  EXPECT_EQ(tidyNameCase("101"), "101");
  EXPECT_EQ(tidyNameCase("hip-hop radio"), "Hip-hop Radio");
  EXPECT_EQ(tidyNameCase("радио джаз"), "Радио Джаз");
  // Neither the apostrophe nor a digit starts a word.
  EXPECT_EQ(tidyNameCase("rock'n roll 24"), "Rock'n Roll 24");
  EXPECT_EQ(tidyNameCase("ǆazz"), "ǅazz");  // title case, not upper case
}

TEST(StationTest, SlimAndWithDetail) {
  Station s;
  s.ID = "st_1";
  s.Name = "N";
  s.Quality = "MP3";
  s.GenreIDs = {"jazz"};
  s.City = "Oslo";
  s.StreamURL = "https://x/1";
  s.Streams = {{"", "https://x/1", "", "", 0}};
  s.LogoURL = "https://x/logo";
  s.Homepage = "https://x";
  s.SourceURL = "https://src";
  Station slim = s.Slim();
  EXPECT_EQ(slim.DetailOf(), Detail{});
  EXPECT_EQ(slim.Name, "N");
  EXPECT_EQ(slim.Quality, "MP3");
  EXPECT_EQ(slim.GenreIDs, s.GenreIDs);
  EXPECT_EQ(slim.City, "Oslo");
  // Equality covers each member, so this also proves that Slim touches nothing outside the detail
  // fields.
  EXPECT_EQ(slim.WithDetail(s.DetailOf()), s);
  EXPECT_EQ(s.WithDetail(Detail{}), slim);
}

TEST(StationTest, JSONLeavesOutEmptyMembers) {
  Station s;
  s.ID = "st_1";
  s.Name = "N";
  s.Genre = "other";
  // The exact text shows which members stay when empty: city, taglines and stream_url.
  EXPECT_THAT(ToJSON(s), testing::IsOkAndHolds(std::string(
                             R"({"id":"st_1","name":"N","genre":"other","city":"","taglines":{},)"
                             R"("stream_url":""})")));
  s.Popularity = 0.25;
  s.Streams = {{"T", "https://x", "", "aac", 64}};
  s.CountryCode = "DE";
  // The fragment runs on to the closing brace, so it also fixes the order and the absence of the
  // stream's empty id.
  EXPECT_THAT(ToJSON(s),
              testing::IsOkAndHolds(::testing::HasSubstr(
                  R"("country_code":"DE","stream_url":"","streams":[{"title":"T",)"
                  R"("url":"https://x","format":"aac","bitrate":64}],"popularity":0.25})")));
}

}  // namespace
}  // namespace sonavel::catalog
